/*
 * Connects the core gateway to the web server through a table of processors. Init stores the
 * server and settings and registers five kinds of traffic, two of them under separate update and
 * reply types; Receive then hands each core message to the parser, which runs the processor
 * registered for its type. Init therefore has to run before Receive can have any effect on the
 * pages.
 */
#include "core/ws/gateway/qel_core_websocket_adapter.h"

#include "base/gateway/messages.h"
#include "core/ws/gateway/processors/alert_processor.h"
#include "core/ws/gateway/processors/reload_clients.h"
#include "core/ws/gateway/processors/service_provider_heartbeat_processor.h"
#include "core/ws/gateway/processors/status_update_processor.h"
#include "core/ws/iwebsocket.h"

namespace qel::core::ws::gateway {

namespace msg = base::gateway::messages;

QelCoreWebsocketAdapter::QelCoreWebsocketAdapter(std::weak_ptr<::qel::core::gateway::IQelCoreGateway> gateway)
    : IQelCoreApiAdapter(std::move(gateway)),
      _parser(std::make_shared<::qel::core::gateway::CoreAdapterMessageParser>()) {
    // Set in the body because the id is a member of the base class, which an initializer list
    // cannot name.
    _adapterId = ::qel::core::gateway::kWebsocketAdapterId;
}

void QelCoreWebsocketAdapter::Init(std::shared_ptr<IWebsocket> websocket, std::weak_ptr<ISettings> settings) {
    // The arguments are moved from here on, so the registrations below must use the members or
    // `server`.
    _websocket = std::move(websocket);
    _settings = std::move(settings);
    // Processors get a weak reference: of the two, only the adapter's own _websocket keeps the
    // server alive.
    const std::weak_ptr<IWebsocket> server = _websocket;
    using base::gateway::TypeNameOf;

    _AddMessageType<msg::MfdStatusUpdateMessage>();
    _parser->AddProcessor<processors::StatusUpdateProcessor>(TypeNameOf<msg::MfdStatusUpdateMessage>(), server);
    // The reply is a message type of its own, so it needs its own registration even though the
    // same processor class handles it.
    _AddMessageType<msg::MfdStatusUpdateReply>();
    _parser->AddProcessor<processors::StatusUpdateProcessor>(TypeNameOf<msg::MfdStatusUpdateReply>(), server);
    _AddMessageType<msg::ServiceProviderMessage>();
    _parser->AddProcessor<processors::ServiceProviderHeartbeatProcessor>(TypeNameOf<msg::ServiceProviderMessage>(),
                                                                         server);
    _AddMessageType<msg::ReloadClients>();
    _parser->AddProcessor<processors::ReloadClients>(TypeNameOf<msg::ReloadClients>(), server);
    _AddMessageType<msg::AlertStatusMessage>();
    _parser->AddProcessor<processors::AlertProcessor>(TypeNameOf<msg::AlertStatusMessage>(), server, _settings);
    _AddMessageType<msg::AlertStatusReply>();
    _parser->AddProcessor<processors::AlertProcessor>(TypeNameOf<msg::AlertStatusReply>(), server, _settings);
}

void QelCoreWebsocketAdapter::Receive(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) {
    _parser->ProcessMessage(message);
}

}  // namespace qel::core::ws::gateway
