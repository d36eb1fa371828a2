// Marks a message as a request: the result of its slip goes back only to the adapter it came from,
// with its request id.
#pragma once

#include "core/gateway/iqel_core_processor.h"

namespace qel::core::processors {

class RequestProcessor : public gateway::IQelCoreProcessor {
public:
    std::string GetName() const override;
    void Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) override;
};

}  // namespace qel::core::processors
