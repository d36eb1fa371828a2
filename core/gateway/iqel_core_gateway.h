// The core gateway: joins the four adapters (bus, public gRPC, web, internal gRPC) to the core.
#pragma once

#include <memory>

#include "base/gateway/iqel_core_message.h"
#include "core/gateway/qel_core_gateway_internal_message.h"

namespace qel::core {
class ICoreMessageManager;
}  // namespace qel::core

namespace qel::core::gateway {

class IQelCoreApiAdapter;

class IQelCoreGateway {
public:
    virtual ~IQelCoreGateway() = default;

    // Queues a message posted by an adapter in the core message manager.
    virtual void ReceiveFromAdapter(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message,
                                    std::weak_ptr<IQelCoreApiAdapter> adapter) = 0;
    virtual void SetCoreMessageManager(std::shared_ptr<ICoreMessageManager> manager) = 0;
    // Adapters are offered every message in the order they were added.
    virtual void AddAdapter(std::shared_ptr<IQelCoreApiAdapter> adapter) = 0;
    virtual void Echo() = 0;
    // Hands every routed message to the adapters that accept it.
    virtual void RunFifo() = 0;
    virtual void DispatchToAdapters(std::shared_ptr<QelCoreGatewayInternalMessage> message) = 0;
};

}  // namespace qel::core::gateway
