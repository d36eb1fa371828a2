// Bus-side processor of the core's SetUnitId (from the internal API): gives a switching module,
// named by its serial number and product code, a new unit id with a configuration message to
// every node.
#pragma once

#include "core/n2k/gateway/processors/bus_processor.h"

#include <string>

namespace qel::core::n2k::gateway::processors {

class SetUnitIdProcessor : public BusProcessor {
public:
    explicit SetUnitIdProcessor(std::weak_ptr<ICommunicator> communicator) : BusProcessor(std::move(communicator)) {}

    std::string GetName() const override;
    // Other message types are ignored. The product code and the unit id are cut to their low 8 bits.
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;
};

}  // namespace qel::core::n2k::gateway::processors
