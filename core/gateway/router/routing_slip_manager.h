// The routing slips: for each gateway message type, the core processors it must pass, in order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/gateway/type_name.h"
#include "core/gateway/qel_core_gateway_internal_message.h"

namespace qel::core::gateway {

class RoutingSlipManager {
public:
    // A type keeps the slip registered first.
    void AddSlip(base::gateway::TypeName type, std::vector<uint16_t> slip);

    // Attaches the slip of the message's type (if it has one) and moves to its first step.
    void PreProcess(QelCoreGatewayInternalMessage& message) const;
    // Takes the next step off the slip, or marks the route completed when none is left.
    static void NextStep(QelCoreGatewayInternalMessage& message);

private:
    base::gateway::TypeNameMap<std::vector<uint16_t>> _slips;
};

}  // namespace qel::core::gateway
