// GCC 12 reports a false -Wmaybe-uninitialized inside <regex>'s std::function members when
// optimising with the sanitizers; the warning concerns the library's own code, not this file's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "base/semantic_version.h"

#include <easylogging++.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <utility>

namespace qel::base {
namespace {

const std::regex& VersionPattern() {
    static const std::regex pattern(
        R"(^(\d*)\.(\d*)\.?(\d*)?(?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)",
        std::regex::ECMAScript);
    return pattern;
}

const std::regex& ImageVersionPattern() {
    static const std::regex pattern(R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))", std::regex::ECMAScript);
    return pattern;
}

// A group of decimal digits as a signed 32-bit number; nothing when empty, unmatched or too big.
std::optional<uint32_t> ToNumber(const std::ssub_match& group) {
    if (!group.matched || group.length() == 0) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (auto it = group.first; it != group.second; ++it) {
        if (*it < '0' || *it > '9') {
            return std::nullopt;
        }
        value = value * 10 + (*it - '0');
        if (value > std::numeric_limits<int32_t>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<uint32_t>(value);
}

bool FitsRegex(const std::string& text, bool log) {
    if (text.size() <= kMaxVersionTextLength) {
        return true;
    }
    if (log) {
        LOG(WARNING) << "Version text of " << text.size() << " characters is longer than "
                     << kMaxVersionTextLength << "; read as 0.0.0";
    }
    return false;
}

SemanticVersion ParseVersion(const std::string& text, bool log) {
    if (!FitsRegex(text, log)) {
        return {};
    }
    try {
        std::smatch match;
        if (!std::regex_match(text, match, VersionPattern())) {
            return {};
        }
        SemanticVersion version(ToNumber(match[1]).value_or(0), ToNumber(match[2]).value_or(0),
                                ToNumber(match[3]).value_or(0), match[4].matched ? match[4].str() : "",
                                match[5].matched ? match[5].str() : "");
        // The written form spells out what the text may leave empty or out (1.2 is written 1.2.0),
        // so it can be longer than the text. A version whose written form would not be read back
        // is refused here, so that every version read is written as a text that reads the same.
        const size_t writtenLength = version.ToString().size();
        if (writtenLength > kMaxVersionTextLength) {
            if (log) {
                LOG(WARNING) << "Version text of " << text.size() << " characters is written as " << writtenLength
                             << ", longer than " << kMaxVersionTextLength << "; read as 0.0.0";
            }
            return {};
        }
        return version;
    } catch (const std::exception&) {
        return {};
    }
}

SemanticVersion ParseImageVersionText(const std::string& text, bool log) {
    if (!FitsRegex(text, log)) {
        return {};
    }
    try {
        std::smatch match;
        if (!std::regex_search(text, match, ImageVersionPattern())) {
            return {};
        }
        const auto major = ToNumber(match[1]);
        const auto minor = ToNumber(match[2]);
        const auto patch = ToNumber(match[3]);
        // A number too big for a signed 32-bit int makes the whole line unreadable.
        if (!major || !minor || !patch) {
            return {};
        }
        return SemanticVersion(*major, *minor, *patch);
    } catch (const std::exception&) {
        return {};
    }
}

// The first line of a file; a file that cannot be opened reads as an empty line. Reading stops
// just past the length a version may have, so a file without line breaks is not read whole.
std::string FirstLine(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    char c = 0;
    while (line.size() <= kMaxVersionTextLength && in.get(c) && c != '\n') {
        line.push_back(c);
    }
    return line;
}

}  // namespace

SemanticVersion::SemanticVersion(uint32_t major, uint32_t minor, uint32_t patch, std::string preRelease,
                                 std::string build)
    : major(major), minor(minor), patch(patch), preRelease(std::move(preRelease)), build(std::move(build)) {}

std::string SemanticVersion::ToString() const {
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!preRelease.empty()) {
        text += "-" + preRelease;
    }
    if (!build.empty()) {
        text += "+" + build;
    }
    return text;
}

SemanticVersion SemanticVersion::Parse(const std::string& text) {
    return ParseVersion(text, true);
}

bool operator<(const SemanticVersion& left, const SemanticVersion& right) {
    if (left.major != right.major) {
        return left.major < right.major;
    }
    if (left.minor != right.minor) {
        return left.minor < right.minor;
    }
    if (left.patch != right.patch) {
        return left.patch < right.patch;
    }
    if (left.preRelease.empty() || right.preRelease.empty()) {
        // A release ranks above its pre-releases.
        return !left.preRelease.empty() && right.preRelease.empty();
    }
    return left.preRelease.compare(right.preRelease) < 0;
}

bool operator>(const SemanticVersion& left, const SemanticVersion& right) {
    return right < left;
}

bool operator==(const SemanticVersion& left, const SemanticVersion& right) {
    return !(left < right) && !(right < left);
}

bool operator!=(const SemanticVersion& left, const SemanticVersion& right) {
    return !(left == right);
}

bool operator<=(const SemanticVersion& left, const SemanticVersion& right) {
    return !(right < left);
}

bool operator>=(const SemanticVersion& left, const SemanticVersion& right) {
    return !(left < right);
}

SemanticVersion ParseImageVersion(const std::string& text) {
    return ParseImageVersionText(text, true);
}

SemanticVersion GetImageVersion(const std::string& imageVersionFile, const std::string& versionMetaFile) {
    try {
        const SemanticVersion version = ParseVersion(FirstLine(imageVersionFile), false);
        if (version != SemanticVersion()) {
            return version;
        }
        return ParseImageVersionText(FirstLine(versionMetaFile), false);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace qel::base
