/*
 * Copies the slip registered for a message's type into its envelope and then consumes that copy
 * from the front, so the registered slip stays intact for later messages.
 */
#include "core/gateway/router/routing_slip_manager.h"

#include <easylogging++.h>

namespace qel::core::gateway {

void RoutingSlipManager::AddSlip(base::gateway::TypeName type, std::vector<uint16_t> slip) {
    _slips.emplace(type, std::move(slip));
}

void RoutingSlipManager::PreProcess(QelCoreGatewayInternalMessage& message) const {
    const auto found = message.message ? _slips.find(message.message->GetTypeName()) : _slips.end();
    if (found != _slips.end()) {
        message.preProcessed = true;
        message.routingSlip.insert(message.routingSlip.end(), found->second.begin(), found->second.end());
    } else {
        LOG(DEBUG) << "No router slip found! (not an error)";
    }
    // Without a slip the envelope's queue is normally empty, so this completes the route at once
    // and no processor runs.
    NextStep(message);
}

void RoutingSlipManager::NextStep(QelCoreGatewayInternalMessage& message) {
    if (message.routingSlip.empty()) {
        message.routeCompleted = true;
        return;
    }
    // The route is not yet completed when the last id is taken, so that step still runs.
    message.currentStep = message.routingSlip.front();
    message.routingSlip.pop_front();
}

}  // namespace qel::core::gateway
