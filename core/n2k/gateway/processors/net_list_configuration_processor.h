// Bus-side processor of the four steps of a net-list transfer from the internal API (setup, signal
// data, properties data, complete): each becomes the bus message of the same name, sent at once to
// the master module's bus address. The master's acknowledgements come back through the bus commands.
#pragma once

#include "core/n2k/gateway/processors/bus_processor.h"

#include <string>

namespace qel::core::n2k::gateway::processors {

class NetListConfigurationProcessor : public BusProcessor {
public:
    explicit NetListConfigurationProcessor(std::weak_ptr<ICommunicator> communicator)
        : BusProcessor(std::move(communicator)) {}

    std::string GetName() const override;
    // Every value is cut to its low 8 bits. The unit bytes are always 0x0F and 0xFF (the request's
    // arvSa and arvDa are not used); the reserved bytes of properties data and of complete are
    // sent as 0. Other message types are ignored.
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;
};

}  // namespace qel::core::n2k::gateway::processors
