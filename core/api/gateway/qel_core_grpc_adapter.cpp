#include "core/api/gateway/qel_core_grpc_adapter.h"

#include "base/gateway/messages.h"

namespace qel::core::api::gateway {

namespace msg = base::gateway::messages;

QelCoreGrpcAdapter::QelCoreGrpcAdapter(std::weak_ptr<::qel::core::gateway::IQelCoreGateway> gateway)
    : IQelCoreApiAdapter(std::move(gateway)),
      _parser(std::make_shared<::qel::core::gateway::CoreAdapterMessageParser>()) {
    _adapterId = ::qel::core::gateway::kPublicGrpcAdapterId;
}

void QelCoreGrpcAdapter::AddCoreMessageTypes() {
    // No producer posts an MfdStatusUpdate by itself; one would be logged as having no processor.
    _AddMessageType<msg::MfdStatusUpdate>();
    _AddMessageType<msg::SettingReplyMessage>();
}

void QelCoreGrpcAdapter::Init(std::weak_ptr<IApiEndPoint> endPoint) {
    _endPoint = std::move(endPoint);
    _AddMessageType<msg::ChannelConfigurationReply>();
    _AddMessageType<msg::MfdStatusUpdateMessage>();
    _AddMessageType<msg::MfdStatusUpdateReply>();
    _AddMessageType<msg::ServiceProviderMessage>();
    _AddMessageType<msg::GraphicsReloadedMessage>();
    _AddMessageType<msg::AlertStatusMessage>();
    _AddMessageType<msg::AlertStatusReply>();
    // The public API's processors are registered here, one per type, each holding the end point weakly.
}

void QelCoreGrpcAdapter::Receive(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) {
    _parser->ProcessMessage(message);
}

}  // namespace qel::core::api::gateway
