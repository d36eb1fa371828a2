/*
 * Wraps messages raised inside the core in envelopes and queues them in the core message manager,
 * which it holds only weakly.
 */
#include "core/core_communicator.h"

#include "core/gateway/qel_core_gateway_internal_message.h"
#include "core/icore_message_manager.h"

namespace qel::core {

void CoreCommunicator::SetCoreMessageManager(std::shared_ptr<ICoreMessageManager> manager) {
    _coreMessageManager = manager;
}

void CoreCommunicator::Send(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) {
    if (!message) {
        return;
    }
    auto envelope = std::make_shared<gateway::QelCoreGatewayInternalMessage>(0, std::move(message));
    // The locked pointer keeps the manager alive until the call returns.
    if (const std::shared_ptr<ICoreMessageManager> manager = _coreMessageManager.lock()) {
        manager->AddIncomingMessage(envelope);
    }
}

}  // namespace qel::core
