// The internal gRPC side of the core gateway (the supervisor's API): net-list acknowledgements and
// bootloader replies go to the supervisor's waiting stream calls.
#pragma once

#include <memory>

#include "base/gateway/adapter/core_adapter_message_parser.h"
#include "core/gateway/iqel_core_api_adapter.h"

namespace qel::core::api {
class IApiEndPoint;
}  // namespace qel::core::api

namespace qel::core::api::gateway {

class QelInternalApiAdapter : public ::qel::core::gateway::IQelCoreApiAdapter {
public:
    explicit QelInternalApiAdapter(std::weak_ptr<::qel::core::gateway::IQelCoreGateway> gateway);

    // Takes the internal end point and the accepted types with their processors. Called once, with
    // the end point: the processors keep the end point they were made with.
    void Init(std::weak_ptr<IApiEndPoint> endPoint);

    void Receive(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;

private:
    std::weak_ptr<IApiEndPoint> _endPoint;
    std::shared_ptr<::qel::core::gateway::CoreAdapterMessageParser> _parser;
};

}  // namespace qel::core::api::gateway
