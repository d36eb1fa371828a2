// Runs a message through the core processors of its routing slip.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "core/gateway/iqel_core_processor.h"
#include "core/gateway/qel_core_gateway_internal_message.h"
#include "core/gateway/router/routing_slip_manager.h"

namespace qel::core::gateway {

class MessageRouter {
public:
    MessageRouter();

    // An id keeps the processor registered first.
    void AddPath(uint16_t processorId, std::shared_ptr<IQelCoreProcessor> processor);
    void AddSlip(base::gateway::TypeName type, std::vector<uint16_t> slip);

    // Runs every step of the message's slip, in order; a step without a processor is logged and
    // skipped. Returns the message, or null when a processor threw: that message is dropped (logged)
    // so that the failure stays with it and never reaches the loop.
    std::shared_ptr<QelCoreGatewayInternalMessage> Route(std::shared_ptr<QelCoreGatewayInternalMessage> message);

    const std::shared_ptr<RoutingSlipManager>& GetSlipManager() const { return _slipManager; }

private:
    std::unordered_map<uint16_t, std::shared_ptr<IQelCoreProcessor>> _paths;
    std::shared_ptr<RoutingSlipManager> _slipManager;
};

}  // namespace qel::core::gateway
