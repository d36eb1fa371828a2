// Hands the bus's answers to the supervisor's open stream: a module's bootloader reply or net-list
// acknowledgement becomes one internal MessageWrapper queued on every internal client. Nothing ties
// an answer to a request; the supervisor picks the answers it waits for.
#pragma once

#include <memory>
#include <string>

#include "base/gateway/adapter/iqel_core_adapter_processor.h"

namespace qel::core::api {
class IApiEndPoint;
}  // namespace qel::core::api

namespace qel::core::api::gateway {

class GenericStreamProcessor : public ::qel::core::gateway::IQelCoreAdapterProcessor {
public:
    explicit GenericStreamProcessor(std::weak_ptr<IApiEndPoint> endPoint);

    std::string GetName() const override;
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;

private:
    std::weak_ptr<IApiEndPoint> _endPoint;
};

}  // namespace qel::core::api::gateway
