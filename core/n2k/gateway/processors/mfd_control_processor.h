// Bus-side processor of the core's MfdControlMessage: each control entry becomes one control
// update for the display bridge, sent at once.
#pragma once

#include "core/n2k/gateway/processors/bus_processor.h"

#include <memory>
#include <string>

namespace qel::core::n2k::gateway::processors {

class MfdControlProcessor : public BusProcessor {
public:
    explicit MfdControlProcessor(std::weak_ptr<ICommunicator> communicator) : BusProcessor(std::move(communicator)) {}

    std::string GetName() const override;
    // Pulse and momentary entries send their state byte, dimmer entries their level; entries of
    // other kinds, and every entry while the bus interface is gone, send nothing. Other message
    // types are ignored.
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;
};

}  // namespace qel::core::n2k::gateway::processors
