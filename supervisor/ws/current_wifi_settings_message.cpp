/*
 * Writes the network settings into the JSON payload of an outgoing message; the parsing direction
 * only throws.
 */
#include "supervisor/ws/current_wifi_settings_message.h"

namespace qel::supervisor::ws {

std::unique_ptr<CurrentNetworkSettingsMessage> CurrentWifiSettingsMessageParser::GetMessage(
    const WsRawMessage& /*raw*/) const {
    throw base::MessageParsingNotImplementedException("", "supervisor/ws/current_wifi_settings_message", __LINE__,
                                                      "GetMessage");
}

void CurrentWifiSettingsMessageParser::_Write(const CurrentNetworkSettingsMessage& message,
                                              nlohmann::json& payload) const {
    // The keys are the member names in lower case. They are part of the message format, so
    // renaming a member must not change them.
    payload["wifimode"] = message.wifiMode;
    payload["clientssid"] = message.clientSsid;
    // Copied unmasked, like the hotspot key below; the choice of recipients is left to the sending
    // side.
    payload["clientkey"] = message.clientKey;
    payload["clientssidhidden"] = message.clientSsidHidden;
    payload["hotspotssid"] = message.hotspotSsid;
    payload["hotspotkey"] = message.hotspotKey;
    payload["wifiipaddress"] = message.wifiIpAddress;
    payload["ethernetipaddress"] = message.ethernetIpAddress;
    payload["ethernetmode"] = message.ethernetMode;
    payload["xnet2enabled"] = message.xnet2Enabled;
}

}  // namespace qel::supervisor::ws
