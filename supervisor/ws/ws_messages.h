// The text messages of the administration protocol (the network-settings message and the three
// uploads have files of their own). Field meanings are those of the JSON keys their parsers use.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>

#include "supervisor/ws/ws_base_message.h"

namespace qel::supervisor::ws {

// What an InfoMessage reports.
namespace info_code {
constexpr uint8_t kGraphicsInstalled = 0x10;
constexpr uint8_t kGraphicsFailed = 0x11;
constexpr uint8_t kWifiApplied = 0x20;
constexpr uint8_t kWifiFailed = 0x21;
constexpr uint8_t kEthernetChanged = 0x23;
constexpr uint8_t kEthernetFailed = 0x24;
constexpr uint8_t kPasswordChanged = 0x30;
constexpr uint8_t kPasswordChangeFailed = 0x31;
constexpr uint8_t kLoginAccepted = 0x40;
constexpr uint8_t kLoginRefused = 0x41;
}  // namespace info_code

// To a client when it connects: what the unit offers.
class ClientStartUpMessage : public WsMessage<0x01> {
public:
    bool hasUsb = false;
    bool hasWifi = false;
    bool hasFirmwareUpdate = false;
    bool hasXnet = false;
};

// Whether the client is logged in.
class AuthenticationModeMessage : public WsMessage<0x02> {
public:
    bool authenticated = false;
};

// A log-in attempt.
class AuthenticateMessage : public WsMessage<0x03> {
public:
    std::string password;
    std::string username;
};

// The supervisor's mode (busy state).
class ModeChangeMessage : public WsMessage<0x10> {
public:
    uint8_t mode = 0;
};

// The result of an operation; see info_code.
class InfoMessage : public WsMessage<0x11> {
public:
    uint8_t infoCode = 0;
    std::string payload;
    std::string payloadAdditional;
};

// A new Wi-Fi set-up.
class ChangeWifiSettingsMessage : public WsMessage<0x20> {
public:
    std::string wifiMode = "DISABLED";
    std::string clientSsid;
    bool clientSsidHidden = false;
    std::string clientKey;
    std::string hotspotSsid;
    std::string hotspotKey;
};

// A new Ethernet mode: 1 the marine network (XNET), 2 DHCP.
class ChangeEthernetSettingsMessage : public WsMessage<0x23> {
public:
    uint8_t mode = 1;
};

// A new administrator password; empty removes the password.
class AdminPasswordChangeMessage : public WsMessage<0x30> {
public:
    std::string password;
};

// The installed graphics package's project information (null when there is none).
class GraphicsInfoMessage : public WsMessage<0x40> {
public:
    nlohmann::json graphicsInfo;
};

class ResetGraphicsMessage : public WsMessage<0x41> {};
class FactoryResetMessage : public WsMessage<0x42> {};

// The project information of the graphics package before the last factory reset.
class PreviousGraphicsInfoMessage : public WsMessage<0x43> {
public:
    nlohmann::json previousGraphicsInfo;
};

// The USB stick's state and the graphics package on it: one text per key, in key order.
class UsbInfoMessage : public WsMessage<0x50> {
public:
    static constexpr std::array<const char*, 20> kKeys = {
        "usbMounted",
        "firmwareChecksumOk",
        "firmwareImageVersion",
        "currentFirmwareImageVersion",
        "firmwareUpgradable",
        "graphicsPath",
        "graphicsExists",
        "graphicsTargetPlatform",
        "graphicsTargetPlatformVersion",
        "graphicsNetlistChecksum",
        "graphicsArveloStudioConfigFileId",
        "graphicsArveloStudioConfigFileVersion",
        "graphicsProjectTitle",
        "graphicsProjectFileId",
        "graphicsProjectFileVersion",
        "graphicsExportGuid",
        "graphicsQelWebVersion",
        "graphicsGraphicsToolVersion",
        "graphicsBuildEnvironment",
        "graphicsTargetConfiguration",
    };
    std::array<std::string, kKeys.size()> values;
};

class UsbUploadGraphicsMessage : public WsMessage<0x51> {};

// The licence list; its member "licenses" is sent.
class LicenseManifestMessage : public WsMessage<0x60> {
public:
    nlohmann::json licenseList;
};

// Asks for (package) and carries (all three) the full licence text of one package.
class LicenseMessage : public WsMessage<0x61> {
public:
    std::string package;
    std::string licenseText;
    std::string fullLicenseLoaded;
};

// The unit's software versions and model.
class FirmwareInfoMessage : public WsMessage<0x70> {
public:
    std::string currentFirmwareImageVersion;
    std::string currentApplicationSoftwareVersion;
    std::string currentProtocolVersion;
    std::string modelName;
    std::string supportedTargetPlatformVersion;
    std::string supportedTargetPlatformVersionMin;
    std::string supportedTargetPlatformVersionMax;
};

// Registered under its code; nothing builds or handles it.
class BinaryAckMessage : public WsMessage<0x71> {};

class BundleDebugPackageMessage : public WsMessage<0x72> {};

class DebugPackageResultMessage : public WsMessage<0x73> {
public:
    uint8_t result = 0;
};

class SetLogLevelMessage : public WsMessage<0x74> {
public:
    uint8_t logLevel = 0;
};

// A configuration request (the whole received object) or reply (the object to send).
class Configuration : public WsMessage<0x80> {
public:
    nlohmann::json configuration;
};

// One unit's bootloader details, sent as the whole payload.
class ConfigurationUnitInfoMessage : public WsMessage<0x90> {
public:
    nlohmann::json unitInfo;
};

class ConfigurationReloadUnitsMessage : public WsMessage<0x91> {};

// A new unit id for the unit of a serial number and product code.
class ConfigurationSetUnitIdMessage : public WsMessage<0x92> {
public:
    uint32_t serialNumber = 0;
    uint32_t productCode = 0;
    uint32_t newId = 0;
};

// The unit to make master, as received under "unitInfo".
class ConfigurationUnsetMasterMessage : public WsMessage<0x93> {
public:
    nlohmann::json unitInfo;
};

}  // namespace qel::supervisor::ws
