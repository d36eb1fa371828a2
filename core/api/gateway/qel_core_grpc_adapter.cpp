#include "core/api/gateway/qel_core_grpc_adapter.h"

#include "base/gateway/messages.h"
#include "core/api/gateway/alert_processor.h"
#include "core/api/grpc/public/api_end_point.h"
#include "core/api/grpc/public/gateway/channel_configuration_processor.h"
#include "core/api/grpc/public/gateway/graphics_reloaded_processor.h"
#include "core/api/grpc/public/gateway/mfd_status_update_processor.h"
#include "core/api/grpc/public/gateway/service_provider_heartbeat_processor.h"
#include "core/api/grpc/public/gateway/settings_processor.h"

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

void QelCoreGrpcAdapter::Init(std::weak_ptr<ApiEndPoint> endPoint) {
    _endPoint = std::move(endPoint);
    const std::weak_ptr<IApiEndPoint> api = _endPoint;
    using base::gateway::TypeNameOf;

    _AddMessageType<msg::MfdStatusUpdateMessage>();
    _parser->AddProcessor<MfdStatusUpdateProcessor>(TypeNameOf<msg::MfdStatusUpdateMessage>(), api);
    _AddMessageType<msg::MfdStatusUpdateReply>();
    _parser->AddProcessor<MfdStatusUpdateProcessor>(TypeNameOf<msg::MfdStatusUpdateReply>(), api);
    _AddMessageType<msg::ChannelConfigurationReply>();
    _parser->AddProcessor<ChannelConfigurationProcessor>(TypeNameOf<msg::ChannelConfigurationReply>(), api);
    _AddMessageType<msg::ServiceProviderMessage>();
    _parser->AddProcessor<ServiceProviderHeartbeatProcessor>(TypeNameOf<msg::ServiceProviderMessage>(), _endPoint);
    _AddMessageType<msg::SettingReplyMessage>();
    _parser->AddProcessor<SettingsProcessor>(TypeNameOf<msg::SettingReplyMessage>(), api);
    _AddMessageType<msg::GraphicsReloadedMessage>();
    _parser->AddProcessor<GraphicsReloadedProcessor>(TypeNameOf<msg::GraphicsReloadedMessage>(), _endPoint);
    _AddMessageType<msg::AlertStatusMessage>();
    _parser->AddProcessor<AlertProcessor>(TypeNameOf<msg::AlertStatusMessage>(), api);
    _AddMessageType<msg::AlertStatusReply>();
    _parser->AddProcessor<AlertProcessor>(TypeNameOf<msg::AlertStatusReply>(), api);
}

void QelCoreGrpcAdapter::Receive(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) {
    _parser->ProcessMessage(message);
}

}  // namespace qel::core::api::gateway
