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

    // Takes the server and the settings store, and registers the web-bound message types with their
    // processors: channel status updates and replies, the service provider's presence, the order to
    // reload the pages, alert changes and the answer to a request for all alerts.
    void Init(std::shared_ptr<IWebsocket> websocket, std::weak_ptr<ISettings> settings);

    // Runs the processor of the message's type.
    void Receive(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;

private:
    std::shared_ptr<IWebsocket> _websocket;
    std::shared_ptr<::qel::core::gateway::CoreAdapterMessageParser> _parser;
    std::weak_ptr<ISettings> _settings;
};

}  // namespace qel::core::ws::gateway
