// The handler of one gateway message type on an adapter's side: it turns a message from the core
// into bus messages, WebSocket frames or gRPC replies.
#pragma once

#include <memory>
#include <string>

#include "base/gateway/iqel_core_message.h"

namespace qel::core::gateway {

class IQelCoreAdapterProcessor {
public:
    virtual ~IQelCoreAdapterProcessor() = default;

    virtual std::string GetName() const = 0;
    // Runs on the loop thread. A processor holds what it talks to by weak reference and does nothing
    // when that is gone.
    virtual void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) = 0;
};

}  // namespace qel::core::gateway
