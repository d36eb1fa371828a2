// Bus-side processor of the core's MfdControlMessage: each control entry becomes one control
// update for the display bridge, sent at once.
#pragma once

#include "base/gateway/adapter/iqel_core_adapter_processor.h"

#include <memory>
#include <string>

namespace qel::core {
class ICommunicator;
}  // namespace qel::core

namespace qel::core::n2k::gateway::processors {

class MfdControlProcessor : public ::qel::core::gateway::IQelCoreAdapterProcessor {
public:
    explicit MfdControlProcessor(std::weak_ptr<ICommunicator> communicator);

    std::string GetName() const override;
    // Pulse and momentary entries send their state byte, dimmer entries their level; entries of
    // other kinds, and every entry while the bus interface is gone, send nothing. Other message
    // types are ignored.
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;

private:
    std::weak_ptr<ICommunicator> _communicator;
};

}  // namespace qel::core::n2k::gateway::processors
