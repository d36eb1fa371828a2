#include "core/ws/gateway/qel_core_websocket_adapter.h"

#include "base/gateway/messages.h"
#include "core/ws/websocket.h"

namespace qel::core::ws::gateway {

namespace msg = base::gateway::messages;

QelCoreWebsocketAdapter::QelCoreWebsocketAdapter(std::weak_ptr<::qel::core::gateway::IQelCoreGateway> gateway)
    : IQelCoreApiAdapter(std::move(gateway)),
      _parser(std::make_shared<::qel::core::gateway::CoreAdapterMessageParser>()) {
    _adapterId = ::qel::core::gateway::kWebsocketAdapterId;
}

void QelCoreWebsocketAdapter::Init(std::shared_ptr<IWebsocket> websocket, std::weak_ptr<ISettings> settings) {
    _websocket = std::move(websocket);
    _settings = std::move(settings);
    _AddMessageType<msg::MfdStatusUpdateMessage>();
    _AddMessageType<msg::MfdStatusUpdateReply>();
    _AddMessageType<msg::ServiceProviderMessage>();
    _AddMessageType<msg::ReloadClients>();
    _AddMessageType<msg::AlertStatusMessage>();
    _AddMessageType<msg::AlertStatusReply>();
    // The web-side processors are registered here, one per type, each holding the server weakly.
}

void QelCoreWebsocketAdapter::Receive(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) {
    _parser->ProcessMessage(message);
}

}  // namespace qel::core::ws::gateway
