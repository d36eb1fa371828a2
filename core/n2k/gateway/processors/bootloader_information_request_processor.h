// Bus-side processor of the core's RequestBootloaderInformation (from the internal API): asks every
// switching module for its bootloader information; the replies come back through the bus commands.
#pragma once

#include "core/n2k/gateway/processors/bus_processor.h"

#include <string>

namespace qel::core::n2k::gateway::processors {

class BootloaderInformationRequestProcessor : public BusProcessor {
public:
    explicit BootloaderInformationRequestProcessor(std::weak_ptr<ICommunicator> communicator)
        : BusProcessor(std::move(communicator)) {}

    std::string GetName() const override;
    // The request always goes to every module (destination 255), whatever address the message
    // names; that address only fills the source field, which the link layer replaces with the
    // node's own. Other message types are logged and dropped.
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;
};

}  // namespace qel::core::n2k::gateway::processors
