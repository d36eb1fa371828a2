// The open-source licence notices of the unit's software, as the administration page shows them.
// Gathered anew at every call from four places: the licence list of the installed graphics
// package, the notices file of the administration page, the image's licence manifest, and the
// image's per-package licence folders (whose files the page fetches one package at a time).
//
// A licence entry is {"packageName", "licenseType", "licenseText", "fullLicenseLoaded"}; an entry
// whose licence type contains "CLOSED" or "Proprietary" stands as null in its place.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace qel::supervisor {

// Where the notices come from; the unit's own paths unless a test or a run off the unit moves them.
struct LicenseSources {
    std::string graphicsLicenseInfo = "/var/lib/qel/graphics/web/license-info.json";
    std::string thirdPartyNotices = "/var/www/web-supervisor/ThirdPartyNotices.txt";
    std::string manifest = "/usr/share/common-licenses/license.manifest";
    // Holds one folder per image package; ends with "/".
    std::string commonLicenses = "/usr/share/common-licenses/";

    // The same paths below `root` (empty: as they are).
    static LicenseSources Under(const std::string& root);
};

class LicenseLoader {
public:
    // {"licenses": [entries of the graphics package, of the notices file, of the manifest]}; on an
    // error (a graphics entry whose texts are not strings) "licenses" is the empty string.
    static nlohmann::json GetLicenseInfo(const LicenseSources& sources = LicenseSources());

    // {"licenseText": every licence file of one image package, each under a heading}, or
    // "failed to load license" when the package's folder cannot be listed.
    static nlohmann::json GetFullLicenseFromYocto(const std::string& packageName,
                                                  const LicenseSources& sources = LicenseSources());

    // The full licence text a page asks for: a package name that is not one plain folder name
    // (empty, ".", "..", or holding "/") is refused with "failed to load license".
    static std::string GetRequestedLicenseText(const std::string& packageName,
                                               const LicenseSources& sources = LicenseSources());

private:
    static void _LoadGraphicsLicenseInfo(nlohmann::json& licenses, const LicenseSources& sources);
    static void _LoadThirdPartyNotices(nlohmann::json& licenses, const LicenseSources& sources);
    static void _LoadLicenseManifest(nlohmann::json& licenses, const LicenseSources& sources);
    static std::string _GetLicenseFilesFromYocto(const std::string& packageName, const LicenseSources& sources);
    static nlohmann::json _MakeLicenseEntry(const std::string& licenseType, const std::string& packageName,
                                            const std::string& licenseText, bool fullLicenseLoaded);
};

}  // namespace qel::supervisor
