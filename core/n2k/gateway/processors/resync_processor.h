// Bus-side processor of the core's RequestN2kSync: asks every node on the bus to report again, so
// that the core's picture of the bus (devices, modules, channel status) is rebuilt.
#pragma once

#include "base/gateway/adapter/iqel_core_adapter_processor.h"

#include <memory>
#include <string>

namespace qel::core {
class ICommunicator;
}  // namespace qel::core

namespace qel::core::n2k::gateway::processors {

class ResyncProcessor : public ::qel::core::gateway::IQelCoreAdapterProcessor {
public:
    explicit ResyncProcessor(std::weak_ptr<ICommunicator> communicator);

    std::string GetName() const override;
    // Whatever the message, sends to the global address, in this order: an ISO request for the
    // address claims, the modules' bootloader-information request, and the display bridge's
    // network-management requests of sub-ids 2 and 18. Nothing while the bus interface is gone.
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;

private:
    std::weak_ptr<ICommunicator> _communicator;
};

}  // namespace qel::core::n2k::gateway::processors
