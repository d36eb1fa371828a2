#include "supervisor/license_loader.h"

#include <easylogging++.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

#include "base/json_reader.h"

namespace qel::supervisor {

namespace {

constexpr const char* kFailedToLoad = "failed to load license";
constexpr const char* kRecipeInfo = "recipeinfo";
constexpr const char* kPackageNameMark = "PACKAGE NAME: ";
constexpr const char* kLicenseMark = "LICENSE: ";

bool _IsSeparator(const std::string& line) {
    return line.size() == 80 && std::all_of(line.begin(), line.end(), [](char c) { return c == '-'; });
}

// Calls `visit` with the file name of every entry of `folder` but "recipeinfo", in listing
// order. The listing's failure, if any, is returned.
std::error_code _ForEachLicenseFile(const std::string& folder,
                                    const std::function<void(const std::filesystem::path&)>& visit) {
    std::error_code error;
    std::filesystem::directory_iterator entry(folder, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        const std::filesystem::path& path = entry->path();
        if (path.filename() != kRecipeInfo) {
            visit(path);
        }
    }
    return error;
}

}  // namespace

LicenseSources LicenseSources::Under(const std::string& root) {
    LicenseSources sources;
    for (std::string* path :
         {&sources.graphicsLicenseInfo, &sources.thirdPartyNotices, &sources.manifest, &sources.commonLicenses}) {
        *path = root + *path;
    }
    return sources;
}

nlohmann::json LicenseLoader::GetLicenseInfo(const LicenseSources& sources) {
    nlohmann::json info;
    try {
        _LoadGraphicsLicenseInfo(info["licenses"], sources);
        _LoadThirdPartyNotices(info["licenses"], sources);
        _LoadLicenseManifest(info["licenses"], sources);
    } catch (const std::exception& error) {
        LOG(ERROR) << "Error loading licenses: " << error.what();
        info["licenses"] = "";
    }
    return info;
}

void LicenseLoader::_LoadGraphicsLicenseInfo(nlohmann::json& licenses, const LicenseSources& sources) {
    // A unit without a graphics package has no licence list: nothing to read, nor to log for every
    // page that connects.
    std::error_code error;
    if (!std::filesystem::exists(sources.graphicsLicenseInfo, error)) {
        return;
    }
    const nlohmann::json list = base::JsonReader(sources.graphicsLicenseInfo).GetJson();
    if (list.is_null()) {
        return;
    }
    const auto add = [&licenses](const nlohmann::json& element) {
        if (element.is_object() && element.contains("packageName") && element.contains("licenseType") &&
            element.contains("licenseText")) {
            licenses.push_back(_MakeLicenseEntry(element["licenseType"].get<std::string>(),
                                                 element["packageName"].get<std::string>(),
                                                 element["licenseText"].get<std::string>(), true));
        }
    };
    if (list.is_structured()) {
        for (const nlohmann::json& element : list) {
            add(element);
        }
    } else {
        add(list);
    }
}

void LicenseLoader::_LoadThirdPartyNotices(nlohmann::json& licenses, const LicenseSources& sources) {
    enum class Phase { Preamble, Name, Type, Text };
    Phase phase = Phase::Preamble;
    std::string name, type, text;
    std::ifstream file(sources.thirdPartyNotices);
    std::string line;
    while (file && std::getline(file, line)) {
        const bool separator = _IsSeparator(line);
        switch (phase) {
            case Phase::Preamble:
                if (separator) {
                    phase = Phase::Name;
                }
                break;
            case Phase::Name:
                if (separator) {
                    phase = Phase::Type;
                } else if (name.empty() && !line.empty()) {
                    name = line.substr(0, line.find(' '));
                }
                break;
            case Phase::Type:
                if (!separator && !line.empty()) {
                    type = line;
                    phase = Phase::Text;
                }
                break;
            case Phase::Text:
                if (separator) {
                    licenses.push_back(_MakeLicenseEntry(type, name, text, true));
                    name.clear();
                    type.clear();
                    text.clear();
                    phase = Phase::Name;
                } else {
                    text += line.empty() ? "<br /><br />" : line;
                }
                break;
        }
    }
    licenses.push_back(_MakeLicenseEntry(type, name, text, true));
}

void LicenseLoader::_LoadLicenseManifest(nlohmann::json& licenses, const LicenseSources& sources) {
    std::ifstream file(sources.manifest);
    std::string name, type, line;
    bool typeGiven = false;
    while (file && std::getline(file, line)) {
        if (typeGiven) {
            name.clear();
            type.clear();
            typeGiven = false;
        }
        if (line.find(kPackageNameMark) != std::string::npos) {
            name = line.substr(std::char_traits<char>::length(kPackageNameMark));
        }
        if (line.find(kLicenseMark) != std::string::npos) {
            type = line.substr(std::char_traits<char>::length(kLicenseMark));
            name.erase(std::remove_if(name.begin(), name.end(), [](unsigned char c) { return std::isspace(c); }),
                       name.end());
            licenses.push_back(_MakeLicenseEntry(type, name, _GetLicenseFilesFromYocto(name, sources), false));
            typeGiven = true;
        }
    }
}

std::string LicenseLoader::_GetLicenseFilesFromYocto(const std::string& packageName, const LicenseSources& sources) {
    std::string names;
    const std::error_code error =
        _ForEachLicenseFile(sources.commonLicenses + packageName, [&names](const std::filesystem::path& path) {
            names += path.filename().string() + "<br />";
        });
    if (error) {
        LOG(ERROR) << "Failed to load license file(s) for package: " << packageName << "error " << error.message();
    }
    return names;
}

nlohmann::json LicenseLoader::GetFullLicenseFromYocto(const std::string& packageName, const LicenseSources& sources) {
    const std::string folder = sources.commonLicenses + packageName;
    LOG(INFO) << "license folder to read from: " << folder;
    std::string text;
    const std::error_code error = _ForEachLicenseFile(folder, [&text](const std::filesystem::path& path) {
        text += "<hr />" + path.filename().string() + "<hr />";
        std::ifstream file(path);
        std::string line;
        while (file && std::getline(file, line)) {
            text += line + "<br />";
        }
    });
    if (error) {
        LOG(ERROR) << "Not possible to read license from package " << packageName << " error: " << error.message();
        text = kFailedToLoad;
    }
    return {{"licenseText", text}};
}

std::string LicenseLoader::GetRequestedLicenseText(const std::string& packageName, const LicenseSources& sources) {
    if (packageName.empty() || packageName == "." || packageName == ".." ||
        packageName.find('/') != std::string::npos) {
        return kFailedToLoad;
    }
    return GetFullLicenseFromYocto(packageName, sources).at("licenseText").get<std::string>();
}

nlohmann::json LicenseLoader::_MakeLicenseEntry(const std::string& licenseType, const std::string& packageName,
                                                const std::string& licenseText, bool fullLicenseLoaded) {
    if (licenseType.find("CLOSED") != std::string::npos || licenseType.find("Proprietary") != std::string::npos) {
        return nullptr;
    }
    return {{"packageName", packageName},
            {"licenseType", licenseType},
            {"licenseText", licenseText},
            {"fullLicenseLoaded", fullLicenseLoaded}};
}

}  // namespace qel::supervisor
