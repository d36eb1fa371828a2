// The unit's network settings as the administration page shows them. It carries the Wi-Fi keys, so
// the server sends it to logged-in clients only.
#pragma once

#include <string>

#include "supervisor/ws/ws_message_parser.h"
#include "supervisor/ws/ws_messages.h"

namespace qel::supervisor::ws {

class CurrentNetworkSettingsMessage : public WsMessage<0x21> {
public:
    std::string wifiMode;
    std::string clientSsid;
    std::string clientKey;
    bool clientSsidHidden = false;
    std::string hotspotSsid;
    std::string hotspotKey;
    std::string ethernetIpAddress;
    std::string wifiIpAddress;
    std::string ethernetMode;
    bool xnet2Enabled = false;
};

class CurrentWifiSettingsMessageParser : public WsTextMessageParser<CurrentNetworkSettingsMessage> {
public:
    // Never received.
    std::unique_ptr<CurrentNetworkSettingsMessage> GetMessage(const WsRawMessage& raw) const override;

protected:
    void _Write(const CurrentNetworkSettingsMessage& message, nlohmann::json& payload) const override;
};

}  // namespace qel::supervisor::ws
