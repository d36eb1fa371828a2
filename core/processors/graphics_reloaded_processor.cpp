#include "core/processors/graphics_reloaded_processor.h"

#include <easylogging++.h>

#include <utility>

#include "base/gateway/graphics_reloaded_message.h"
#include "base/gateway/request_n2k_sync.h"
#include "base/gateway/reset_cache.h"

namespace qel::core::processors {

namespace msg = base::gateway::messages;

GraphicsReloadedProcessor::GraphicsReloadedProcessor(std::weak_ptr<ICoreCommunicator> coreCommunicator)
    : _coreCommunicator(std::move(coreCommunicator)) {}

std::string GraphicsReloadedProcessor::GetName() const {
    return "GraphicsReloaded command";
}

void GraphicsReloadedProcessor::Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) {
    if (!message || !dynamic_cast<const msg::GraphicsReloadedMessage*>(message->message.get())) {
        LOG(ERROR) << "Message is not GraphicsReloadedMessage";
        return;
    }
    if (const std::shared_ptr<ICoreCommunicator> communicator = _coreCommunicator.lock()) {
        // Both are routed in this round, after the reload message: the cache is cleared before the
        // bus side asks for the statuses again.
        communicator->Send(std::make_shared<msg::ResetCache>());
        communicator->Send(std::make_shared<msg::RequestN2kSync>());
    }
}

}  // namespace qel::core::processors
