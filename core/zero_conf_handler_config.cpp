/*
 * Turns the service files of a directory into entries for the zero-conf handler.
 * GetZeroConfHandlerConfig lists the directory, keeps the names IsServiceFileName accepts and
 * hands each path to ReadServiceFile, which parses the XML and fills one entry through TextOf and
 * PortOf. A file that cannot be used is passed over without a log line, and the others are still
 * read.
 */
#include "core/zero_conf_handler_config.h"

#include <dirent.h>
#include <easylogging++.h>
#include <tinyxml2.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace qel::core {
namespace {

constexpr const char* kSuffix = ".service";
// Has to equal the length of kSuffix, because the comparison counts back this many characters from
// the end of the name.
constexpr size_t kSuffixLength = 8;

bool IsServiceFileName(const std::string& name) {
    // The length is tested first: for a shorter name the subtraction would wrap and compare would
    // throw.
    return name.size() >= kSuffixLength && name.compare(name.size() - kSuffixLength, kSuffixLength, kSuffix) == 0;
}

std::string TextOf(const tinyxml2::XMLElement* element) {
    // GetText gives null for an element without text, and a std::string must not be built from
    // null.
    const char* text = element->GetText();
    return text != nullptr ? std::string(text) : std::string();
}

// Like the standard string-to-int conversion (leading blanks and a sign, trailing text ignored),
// kept to its low 16 bits. A text without a number, or one outside an int, gives port 0.
uint16_t PortOf(const std::string& text) {
    // strtol sets errno on overflow but does not clear it on success, so an older ERANGE would
    // otherwise turn a good port into 0.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return 0;
    }
    // 70000 becomes 4464, which is 70000 - 65536, and -1 becomes 65535.
    return static_cast<uint16_t>(static_cast<int>(value));
}

bool ReadServiceFile(const std::string& path, ZeroConfHandlerConfigEntry& entry) {
    tinyxml2::XMLDocument document;
    if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        return false;
    }
    // The first element of each name counts; a file without any of them is not used.
    const tinyxml2::XMLElement* group = document.FirstChildElement("service-group");
    const tinyxml2::XMLElement* name = group != nullptr ? group->FirstChildElement("name") : nullptr;
    const tinyxml2::XMLElement* service = group != nullptr ? group->FirstChildElement("service") : nullptr;
    const tinyxml2::XMLElement* type = service != nullptr ? service->FirstChildElement("type") : nullptr;
    const tinyxml2::XMLElement* port = service != nullptr ? service->FirstChildElement("port") : nullptr;
    // A type or port can only be found inside a service, so this check also covers the use of
    // service in the loop below. Empty elements pass and give empty text or port 0.
    if (name == nullptr || type == nullptr || port == nullptr) {
        return false;
    }
    entry.name = TextOf(name);
    entry.type = TextOf(type);
    entry.port = PortOf(TextOf(port));
    for (const tinyxml2::XMLElement* txt = service->FirstChildElement("txt-record"); txt != nullptr;
         txt = txt->NextSiblingElement("txt-record")) {
        entry.txtRecords.push_back(TextOf(txt));
    }
    return true;
}

}  // namespace

std::vector<ZeroConfHandlerConfigEntry> GetZeroConfHandlerConfig() {
    return GetZeroConfHandlerConfig(kZeroConfServiceDirectory);
}

std::vector<ZeroConfHandlerConfigEntry> GetZeroConfHandlerConfig(const std::string& directory) {
    std::vector<ZeroConfHandlerConfigEntry> entries;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), &closedir);
    if (!dir) {
        LOG(ERROR) << "Not able to open path to Avahi service configs (" << directory << ").";
        return entries;
    }
    while (const dirent* item = readdir(dir.get())) {
        // Copied at once, because the next readdir call may overwrite the entry.
        const std::string fileName = item->d_name;
        if (!IsServiceFileName(fileName)) {
            continue;
        }
        ZeroConfHandlerConfigEntry entry;
        if (!ReadServiceFile(directory + fileName, entry)) {
            continue;
        }
        LOG(TRACE) << "Complete avahi service entry: " << entry.name << "," << entry.type;
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace qel::core
