// Names, paths and versions shared by the supervisor's source files.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/semantic_version.h"

namespace qel::supervisor {

// The administration page's WebSocket port.
inline constexpr uint16_t kWebsocketPort = 3001;
// How long a page of a unit with a password may stay connected without logging in.
inline constexpr std::chrono::milliseconds kLogInDeadline{60000};

// Settings files (key-value format).
inline constexpr const char* kSupervisorSettingsFile = "/var/lib/qel/supervisorsettings.cfg";
inline constexpr const char* kWifiSettingsFile = "/var/lib/qel/wifisettings.cfg";
inline constexpr const char* kEthernetSettingsFile = "/var/lib/qel/ethernetsettings.cfg";

// Administrator log-in: the one user name, and the key of the stored password.
inline constexpr const char* kAdminUserName = "pelto";
inline constexpr const char* kAdminPasswordKey = "adminpassword";

// Keys and modes of the Wi-Fi settings file.
inline constexpr const char* kWifiModeKey = "wifimode";
inline constexpr const char* kHotspotKeyKey = "hotspotkey";
inline constexpr const char* kHotspotSsidKey = "hotspotssid";
inline constexpr const char* kClientKeyKey = "clientkey";
inline constexpr const char* kClientSsidKey = "clientssid";
inline constexpr const char* kClientSsidHiddenKey = "clientssidhidden";
inline constexpr const char* kWifiModeDisabled = "DISABLED";
inline constexpr const char* kWifiModeHotspot = "HOTSPOT";
inline constexpr const char* kWifiModeClient = "CLIENT";

// Graphics package project information: the package's own, and the one kept by a factory reset.
inline constexpr const char* kGraphicsProjectInfoFile = "/var/lib/qel/graphics/web/projectinfo.json";
inline constexpr const char* kPreviousGraphicsProjectInfoFile = "/var/lib/qel/graphics/prevProjectInfo.json";

// Licence notice sources.
inline constexpr const char* kThirdPartyNoticesFile = "/var/www/web-supervisor/ThirdPartyNotices.txt";
inline constexpr const char* kLicenseManifestFile = "/usr/share/common-licenses/license.manifest";
inline constexpr const char* kCommonLicensesDirectory = "/usr/share/common-licenses/";
inline constexpr const char* kGraphicsLicenseInfoFile = "/var/lib/qel/graphics/web/license-info.json";

// The uploaded configuration file.
inline constexpr const char* kConfigurationDirectory = "/var/run/qel/configuration/";
inline constexpr const char* kConfigurationFileName = "configuration.nlx";

// USB status.
inline constexpr const char* kUsbDirectory = "/var/run/qel/usb";
inline constexpr const char* kUsbStatusFile = "/var/run/qel/usb/qel-usb-status";

// qel's internal API and the deadlines of its streams.
inline constexpr const char* kQelInternalApiTarget = "localhost:50052";
inline constexpr int32_t kQelInternalApiPort = 50052;
inline constexpr int32_t kBootloaderInformationTimeoutMs = 5000;
inline constexpr int32_t kNetListTimeoutMs = 15000;

inline constexpr const char* kLogFile = "/var/log/qel-supervisor.log";

// Versions the administration page is told.
extern const base::SemanticVersion kApplicationSoftwareVersion;       // 1.4.18
extern const base::SemanticVersion kProtocolVersion;                  // 1.3.0
extern const base::SemanticVersion kSupportedTargetPlatformMinimum;   // 0.0.0
extern const base::SemanticVersion kSupportedTargetPlatformMaximum;   // 2.999.999
// The unit image's version, read once when the program is loaded.
extern const base::SemanticVersion kImageVersion;

}  // namespace qel::supervisor
