#include "core/api/gateway/qel_internal_api_adapter.h"

#include "base/gateway/messages.h"
#include "core/api/grpc/internal/gateway/processors/generic_stream_processor.h"

namespace qel::core::api::gateway {

namespace msg = base::gateway::messages;

QelInternalApiAdapter::QelInternalApiAdapter(std::weak_ptr<::qel::core::gateway::IQelCoreGateway> gateway)
    : IQelCoreApiAdapter(std::move(gateway)),
      _parser(std::make_shared<::qel::core::gateway::CoreAdapterMessageParser>()) {
    _adapterId = ::qel::core::gateway::kInternalGrpcAdapterId;
}

void QelInternalApiAdapter::Init(std::weak_ptr<IApiEndPoint> endPoint) {
    _endPoint = std::move(endPoint);
    using base::gateway::TypeNameOf;
    _AddMessageType<msg::BootloaderReply>();
    _parser->AddProcessor<GenericStreamProcessor>(TypeNameOf<msg::BootloaderReply>(), _endPoint);
    // Accepted without a processor: a GraphicsReloadedMessage reaching this side is logged as such.
    _AddMessageType<msg::GraphicsReloadedMessage>();
    _AddMessageType<msg::NetListAck>();
    _parser->AddProcessor<GenericStreamProcessor>(TypeNameOf<msg::NetListAck>(), _endPoint);
}

void QelInternalApiAdapter::Receive(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) {
    _parser->ProcessMessage(message);
}

}  // namespace qel::core::api::gateway
