// Semantic versions: the daemons' version constants, the image version and the graphics package's
// web version are parsed, printed and compared through this record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::base {

// Where the operating-system image names its version.
inline constexpr const char* kImageVersionFilePath = "/etc/ostrel/arvelo/image-version";
inline constexpr const char* kVersionMetaFilePath = "/etc/version-meta-qel";

// Longer texts are rejected before they reach a regular expression, whose matching recurses
// once per character and would exhaust the stack on a very long line.
inline constexpr size_t kMaxVersionTextLength = 256;

struct SemanticVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
    std::string preRelease;  // without the leading "-"
    std::string build;       // without the leading "+"

    SemanticVersion(uint32_t major = 0, uint32_t minor = 0, uint32_t patch = 0, std::string preRelease = {},
                    std::string build = {});

    // "major.minor.patch", then "-preRelease" and "+build" when these are not empty.
    std::string ToString() const;

    // Never throws: text that is not a version (or is longer than kMaxVersionTextLength, or
    // whose written form would be) gives 0.0.0, and a number that does not fit a signed 32-bit
    // int gives 0 on its own. So Parse(v.ToString()) equals v for every v that Parse gives.
    static SemanticVersion Parse(const std::string& text);
};

// One strict order: major, minor and patch, then a version without pre-release above one with,
// then the pre-release texts byte by byte. Build metadata never takes part.
bool operator<(const SemanticVersion& left, const SemanticVersion& right);
bool operator>(const SemanticVersion& left, const SemanticVersion& right);
bool operator==(const SemanticVersion& left, const SemanticVersion& right);
bool operator!=(const SemanticVersion& left, const SemanticVersion& right);
bool operator<=(const SemanticVersion& left, const SemanticVersion& right);
bool operator>=(const SemanticVersion& left, const SemanticVersion& right);

// The three numbers at the start of an image's version-meta line ("1.4.18-r1" gives 1.4.18);
// anything after them is ignored, and text that does not start with them gives 0.0.0.
SemanticVersion ParseImageVersion(const std::string& text);

// The operating-system image's version: the first line of the image-version file parsed as a
// semantic version, else the start of the first line of the version-meta file, else 0.0.0.
// Never throws and never logs, because the daemons call it before main runs, when the loggers
// may not exist yet.
SemanticVersion GetImageVersion(const std::string& imageVersionFile = kImageVersionFilePath,
                                const std::string& versionMetaFile = kVersionMetaFilePath);

}  // namespace qel::base
