// Bus-side processor of the core's RequestN2kSync: asks every node on the bus to report again, so
// that the core's picture of the bus (devices, modules, channel status) is rebuilt.
#pragma once

#include "core/n2k/gateway/processors/bus_processor.h"

#include <memory>
#include <string>

namespace qel::core::n2k::gateway::processors {

class ResyncProcessor : public BusProcessor {
public:
    explicit ResyncProcessor(std::weak_ptr<ICommunicator> communicator) : BusProcessor(std::move(communicator)) {}

    std::string GetName() const override;
    // Whatever the message, sends to the global address, in this order: an ISO request for the
    // address claims, the modules' bootloader-information request, and the display bridge's
    // network-management requests of sub-ids 2 and 18. Nothing while the bus interface is gone.
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;
};

}  // namespace qel::core::n2k::gateway::processors
