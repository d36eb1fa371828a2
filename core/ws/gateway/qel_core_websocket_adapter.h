// The web side of the core gateway: the core's messages for the web clients become WebSocket frames;
// the web commands post what the pages send with SendToCore.
#pragma once

#include <memory>

#include "base/gateway/adapter/core_adapter_message_parser.h"
#include "core/gateway/iqel_core_api_adapter.h"

namespace qel::core {
class ISettings;
}  // namespace qel::core

namespace qel::core::ws {
class IWebsocket;
}  // namespace qel::core::ws

namespace qel::core::ws::gateway {

class QelCoreWebsocketAdapter : public ::qel::core::gateway::IQelCoreApiAdapter {
public:
    explicit QelCoreWebsocketAdapter(std::weak_ptr<::qel::core::gateway::IQelCoreGateway> gateway);

    // Takes the server and the settings store and the web-bound message types.
    void Init(std::shared_ptr<IWebsocket> websocket, std::weak_ptr<ISettings> settings);

    void Receive(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;

private:
    std::shared_ptr<IWebsocket> _websocket;
    std::shared_ptr<::qel::core::gateway::CoreAdapterMessageParser> _parser;
    std::weak_ptr<ISettings> _settings;
};

}  // namespace qel::core::ws::gateway
