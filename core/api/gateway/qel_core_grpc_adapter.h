// The public gRPC side of the core gateway: the core's answers and notifications become gRPC replies
// and stream messages; the API's calls post their requests with SendToCore.
#pragma once

#include <memory>

#include "base/gateway/adapter/core_adapter_message_parser.h"
#include "core/gateway/iqel_core_api_adapter.h"

namespace qel::core::api {
class ApiEndPoint;
}  // namespace qel::core::api

namespace qel::core::api::gateway {

class QelCoreGrpcAdapter : public ::qel::core::gateway::IQelCoreApiAdapter {
public:
    explicit QelCoreGrpcAdapter(std::weak_ptr<::qel::core::gateway::IQelCoreGateway> gateway);

    // The types entered before the adapter joins the gateway.
    void AddCoreMessageTypes();
    // Takes the public end point and registers the remaining types with their processors, each
    // holding the end point weakly.
    void Init(std::weak_ptr<ApiEndPoint> endPoint);

    void Receive(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;

private:
    std::weak_ptr<ApiEndPoint> _endPoint;
    std::shared_ptr<::qel::core::gateway::CoreAdapterMessageParser> _parser;
};

}  // namespace qel::core::api::gateway
