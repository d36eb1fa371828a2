// The core gateway: wraps what the adapters post into envelopes for the core message manager, and
// after each routing round hands the routed messages to the adapters that accept their types.
#pragma once

#include <memory>
#include <vector>

#include "core/gateway/iqel_core_api_adapter.h"
#include "core/gateway/iqel_core_gateway.h"

namespace qel::core::gateway {

class QelCoreGateway : public IQelCoreGateway {
public:
    void ReceiveFromAdapter(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message,
                            std::weak_ptr<IQelCoreApiAdapter> adapter) override;
    void SetCoreMessageManager(std::shared_ptr<ICoreMessageManager> manager) override;
    void AddAdapter(std::shared_ptr<IQelCoreApiAdapter> adapter) override;
    void Echo() override;
    void RunFifo() override;
    // A request's result goes to the adapter it came from only, with the request's id; any other
    // message to every adapter that accepts its type, in the order the adapters were added.
    void DispatchToAdapters(std::shared_ptr<QelCoreGatewayInternalMessage> message) override;

private:
    static void _Deliver(IQelCoreApiAdapter& adapter,
                         const std::shared_ptr<base::gateway::messages::IQelCoreMessage>& message);

    std::vector<std::shared_ptr<IQelCoreApiAdapter>> _adapters;
    std::weak_ptr<ICoreMessageManager> _coreMessageManager;
};

}  // namespace qel::core::gateway
