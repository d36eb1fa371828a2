// Bus-side processor of the core's alert commands: an acknowledgement becomes an Alert Response to
// the alert service, an enable or disable becomes a command group function that sets the alert's
// control field at the node that raised the alert.
#pragma once

#include "core/n2k/gateway/processors/bus_processor.h"

#include <string>

namespace qel::core::n2k::gateway::processors {

class AlertCmdProcessor : public BusProcessor {
public:
    explicit AlertCmdProcessor(std::weak_ptr<ICommunicator> communicator) : BusProcessor(std::move(communicator)) {}

    std::string GetName() const override;
    // AlertBusAcknowledgeMessage and AlertBusEnableDisableMessage; other types are ignored.
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;
};

}  // namespace qel::core::n2k::gateway::processors
