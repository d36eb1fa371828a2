// How core components (the timer tick, the core processors, the alert collection) post a gateway
// message to the core: it is queued like an adapter's, with origin id 0.
#pragma once

#include <memory>

#include "base/gateway/iqel_core_message.h"

namespace qel::core {

class ICoreMessageManager;

class ICoreCommunicator {
public:
    virtual void SetCoreMessageManager(std::shared_ptr<ICoreMessageManager> manager) = 0;
    // Routed in the current message-management round when posted during one.
    virtual void Send(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) = 0;
    virtual ~ICoreCommunicator() = default;
};

}  // namespace qel::core
