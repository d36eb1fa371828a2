// A core processor: one step of a routing slip.
#pragma once

#include <memory>
#include <string>

#include "core/gateway/qel_core_gateway_internal_message.h"

namespace qel::core::gateway {

class IQelCoreProcessor {
public:
    virtual ~IQelCoreProcessor() = default;

    // For the router's log.
    virtual std::string GetName() const = 0;
    // May replace the envelope's message; further work is started only by posting new messages
    // through the core communicator.
    virtual void Execute(std::shared_ptr<QelCoreGatewayInternalMessage> message) = 0;
};

}  // namespace qel::core::gateway
