#include "supervisor/ws/ws_message_parsers.h"

#include "supervisor/ws/binary_upload_firmware_message.h"
#include "supervisor/ws/binary_upload_graphics_message.h"
#include "supervisor/ws/configuration/binary_upload_configuration_message.h"
#include "supervisor/ws/current_wifi_settings_message.h"
#include "supervisor/ws/ws_json_fields.h"

namespace qel::supervisor::ws {

void AuthenticateMessageParser::_Read(const nlohmann::json& payload, AuthenticateMessage& message) const {
    message.username = RequireString(payload, "username");
    message.password = RequireString(payload, "password");
}

void WifiSettingsMessageParser::_Read(const nlohmann::json& payload, ChangeWifiSettingsMessage& message) const {
    message.wifiMode = OptionalString(payload, "wifimode");
    if (message.wifiMode.empty()) {
        message.wifiMode = "DISABLED";
    }
    message.clientSsid = OptionalString(payload, "clientssid");
    message.clientKey = OptionalString(payload, "clientkey");
    message.hotspotSsid = OptionalString(payload, "hotspotssid");
    message.hotspotKey = OptionalString(payload, "hotspotkey");
    message.clientSsidHidden = OptionalBoolean(payload, "clientssidhidden");
}

void ChangeEthernetSettingsMessageParser::_Read(const nlohmann::json& payload,
                                                ChangeEthernetSettingsMessage& message) const {
    message.mode = 1;
    if (payload.is_object() && payload.contains("mode")) {
        message.mode = static_cast<uint8_t>(RequireNumber(payload, "mode", false));
    }
}

void AdminPasswordChangeMessageParser::_Read(const nlohmann::json& payload,
                                             AdminPasswordChangeMessage& message) const {
    message.password = RequireString(payload, "password");
}

void SetLogLevelMessageParser::_Read(const nlohmann::json& payload, SetLogLevelMessage& message) const {
    message.logLevel = static_cast<uint8_t>(RequireNumber(payload, "logLevel", false));
}

void ConfigurationSetUnitIdMessageParser::_Read(const nlohmann::json& payload,
                                                ConfigurationSetUnitIdMessage& message) const {
    message.serialNumber = 0;
    message.productCode = 0;
    message.newId = 0;
    if (!payload.is_object() || !payload.contains("unit")) {
        return;
    }
    const nlohmann::json& unit = payload["unit"];
    if (!unit.is_object() || !unit.contains("serialNumber") || !unit.contains("productCode") ||
        !unit.contains("newId")) {
        return;
    }
    message.serialNumber = static_cast<uint32_t>(RequireNumber(unit, "serialNumber", true));
    message.productCode = static_cast<uint32_t>(RequireNumber(unit, "productCode", true));
    message.newId = static_cast<uint32_t>(RequireNumber(unit, "newId", true));
}

void ConfigurationUnsetMasterMessageParser::_Read(const nlohmann::json& payload,
                                                  ConfigurationUnsetMasterMessage& message) const {
    message.unitInfo = RequireMember(payload, "unitInfo");
}

void ClientStartUpMessageParser::_Write(const ClientStartUpMessage& message, nlohmann::json& payload) const {
    payload["hasUsb"] = message.hasUsb;
    payload["hasWifi"] = message.hasWifi;
    payload["hasFirmwareUpdate"] = message.hasFirmwareUpdate;
    payload["hasXnet"] = message.hasXnet;
}

void AuthenticationModeMessageParser::_Write(const AuthenticationModeMessage& message,
                                             nlohmann::json& payload) const {
    payload["isAuthenticated"] = message.authenticated;
}

void ModeChangeMessageParser::_Write(const ModeChangeMessage& message, nlohmann::json& payload) const {
    payload["mode"] = static_cast<unsigned>(message.mode);
}

void InfoMessageParser::_Write(const InfoMessage& message, nlohmann::json& payload) const {
    payload["infoMessage"] = static_cast<unsigned>(message.infoCode);
    payload["payload"] = message.payload;
    payload["payloadAdditional"] = message.payloadAdditional;
}

void GraphicsInfoMessageParser::_Write(const GraphicsInfoMessage& message, nlohmann::json& payload) const {
    payload["graphicsInfo"] = message.graphicsInfo;
}

void PreviousGraphicsInfoMessageParser::_Write(const PreviousGraphicsInfoMessage& message,
                                               nlohmann::json& payload) const {
    payload["previousGraphicsInfo"] = message.previousGraphicsInfo;
}

void UsbInfoMessageParser::_Write(const UsbInfoMessage& message, nlohmann::json& payload) const {
    for (size_t i = 0; i < UsbInfoMessage::kKeys.size(); ++i) {
        payload[UsbInfoMessage::kKeys[i]] = message.values[i];
    }
}

void LicenseManifestMessageParser::_Write(const LicenseManifestMessage& message, nlohmann::json& payload) const {
    // A list without "licenses" fails the conversion, and nothing is sent.
    payload["licenses"] = RequireMember(message.licenseList, "licenses");
}

void FirmwareInfoMessageParser::_Write(const FirmwareInfoMessage& message, nlohmann::json& payload) const {
    payload["currentFirmwareImageVersion"] = message.currentFirmwareImageVersion;
    payload["currentApplicationSoftwareVersion"] = message.currentApplicationSoftwareVersion;
    payload["currentProtocolVersion"] = message.currentProtocolVersion;
    payload["modelName"] = message.modelName;
    payload["supportedTargetPlatformVersion"] = message.supportedTargetPlatformVersion;
    payload["supportedTargetPlatformVersionMin"] = message.supportedTargetPlatformVersionMin;
    payload["supportedTargetPlatformVersionMax"] = message.supportedTargetPlatformVersionMax;
}

void DebugPackageResultParser::_Write(const DebugPackageResultMessage& message, nlohmann::json& payload) const {
    payload["type"] = static_cast<int>(message.result);
}

void ConfigurationUnitInfoMessageParser::_Write(const ConfigurationUnitInfoMessage& message,
                                                nlohmann::json& payload) const {
    payload = message.unitInfo;
}

void LicenseLoadFullMessageParser::_Read(const nlohmann::json& payload, LicenseMessage& message) const {
    message.package = RequireString(payload, "package");
}

void LicenseLoadFullMessageParser::_Write(const LicenseMessage& message, nlohmann::json& payload) const {
    payload["package"] = message.package;
    payload["licenseText"] = message.licenseText;
    payload["fullLicenseLoaded"] = message.fullLicenseLoaded;
}

void ConfigurationNetListMessageParser::_Read(const nlohmann::json& payload, Configuration& message) const {
    message.configuration = payload;
}

void ConfigurationNetListMessageParser::_Write(const Configuration& message, nlohmann::json& payload) const {
    payload = message.configuration;
}

void RegisterTextParsers(base::MessageParsingHandler<WsRawMessage>& handler) {
    handler.RegisterParser<WifiSettingsMessageParser>();
    handler.RegisterParser<AuthenticateMessageParser>();
    handler.RegisterParser<ResetGraphicsMessageParser>();
    handler.RegisterParser<AdminPasswordChangeMessageParser>();
    handler.RegisterParser<ClientStartUpMessageParser>();
    handler.RegisterParser<AuthenticationModeMessageParser>();
    handler.RegisterParser<ModeChangeMessageParser>();
    handler.RegisterParser<GraphicsInfoMessageParser>();
    handler.RegisterParser<InfoMessageParser>();
    handler.RegisterParser<UsbInfoMessageParser>();
    handler.RegisterParser<UsbUploadGraphicsMessageParser>();
    handler.RegisterParser<CurrentWifiSettingsMessageParser>();
    handler.RegisterParser<FactoryResetMessageParser>();
    handler.RegisterParser<PreviousGraphicsInfoMessageParser>();
    handler.RegisterParser<LicenseManifestMessageParser>();
    handler.RegisterParser<LicenseLoadFullMessageParser>();
    handler.RegisterParser<FirmwareInfoMessageParser>();
    handler.RegisterParser<BinaryAckMessageParser>();
    handler.RegisterParser<ConfigurationReloadUnitsMessageParser>();
    handler.RegisterParser<ConfigurationUnitInfoMessageParser>();
    handler.RegisterParser<ConfigurationSetUnitIdMessageParser>();
    handler.RegisterParser<ConfigurationNetListMessageParser>();
    handler.RegisterParser<ConfigurationUnsetMasterMessageParser>();
    handler.RegisterParser<BundleDebugPackageMessageParser>();
    handler.RegisterParser<DebugPackageResultParser>();
    handler.RegisterParser<SetLogLevelMessageParser>();
    handler.RegisterParser<ChangeEthernetSettingsMessageParser>();
}

void RegisterBinaryParsers(base::MessageParsingHandler<WsBinaryRawMessage>& handler) {
    handler.RegisterParser<BinaryUploadGraphicsMessageParser>();
    handler.RegisterParser<BinaryUploadFirmwareMessageParser>();
    handler.RegisterParser<BinaryUploadConfigurationMessageParser>();
}

}  // namespace qel::supervisor::ws
