/*
 * Drives an envelope through its processors by alternating between two parts: the slip manager
 * sets currentStep or marks the route completed, and Route runs the processor registered under
 * that step. Paths and slips are registered separately and meet only here, by processor id.
 * Progress is kept in the envelope itself, not in the router.
 */
#include "core/gateway/router/message_router.h"

#include <easylogging++.h>

#include <exception>
#include <string>

namespace qel::core::gateway {

MessageRouter::MessageRouter() : _slipManager(std::make_shared<RoutingSlipManager>()) {}

void MessageRouter::AddPath(uint16_t processorId, std::shared_ptr<IQelCoreProcessor> processor) {
    if (!processor) {
        return;
    }
    _paths.emplace(processorId, std::move(processor));
}

void MessageRouter::AddSlip(base::gateway::TypeName type, std::vector<uint16_t> slip) {
    _slipManager->AddSlip(type, std::move(slip));
}

std::shared_ptr<QelCoreGatewayInternalMessage> MessageRouter::Route(
    std::shared_ptr<QelCoreGatewayInternalMessage> message) {
    if (!message) {
        return nullptr;
    }
    if (!message->preProcessed) {
        _slipManager->PreProcess(*message);
    }
    // One pass per step of the slip; a slip is a handful of steps long.
    while (!message->routeCompleted) {
        const auto found = _paths.find(message->currentStep);
        if (found != _paths.end()) {
            const std::shared_ptr<IQelCoreProcessor>& processor = found->second;
            // Fetched before Execute so that both handlers below can name the processor without
            // calling it again.
            const std::string name = processor->GetName();
            LOG(DEBUG) << "Executing path: " << name;
            try {
                processor->Execute(message);
            } catch (const std::exception& e) {
                LOG(ERROR) << "Core processor \"" << name << "\" failed, message dropped: " << e.what();
                return nullptr;
            } catch (...) {
                LOG(ERROR) << "Core processor \"" << name << "\" failed, message dropped: unknown exception";
                return nullptr;
            }
        } else {
            LOG(ERROR) << "Can't find path for:" << message->currentStep;
        }
        // Also reached after a missing path; without it the loop would repeat the same step
        // forever. With slip {4, 7}, PreProcess selects 4, the first call here selects 7, and the
        // second finds the slip empty and ends the loop.
        RoutingSlipManager::NextStep(*message);
    }
    LOG(DEBUG) << "Route completed! ";
    return message;
}

}  // namespace qel::core::gateway
