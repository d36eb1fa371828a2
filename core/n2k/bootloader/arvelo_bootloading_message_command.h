// Core command for a bootloader-information request addressed to the daemon: it answers as a
// switching module would, with its own production data.
#pragma once

#include "base/base_message_command.h"
#include "core/n2k/arvelo_bootloading_message.h"
#include "core/n2k/can_raw_message.h"

#include <memory>

namespace qel::core {
class ICommunicator;
class ProductionData;
class ServiceProvider;
}  // namespace qel::core

namespace qel::core::n2k {

class ArveloBootloadingMessageCommand : public base::BaseMessageCommand<ArveloBootloadingMessage, CanRawMessage> {
public:
    ArveloBootloadingMessageCommand(std::weak_ptr<ICommunicator> communicator,
                                    std::weak_ptr<ProductionData> productionData,
                                    std::weak_ptr<ServiceProvider> serviceProvider);

    // Sends a bootloader reply (217 bytes) to the requesting address: unit bytes 0xF0 and the
    // request's source unit, the request's socket id, and the production data's identity, versions
    // and unit armament in otherwise initial records. Every request is answered while the bus
    // interface and the production data exist.
    void Execute(const CanRawMessage& raw) override;

private:
    std::weak_ptr<ICommunicator> _communicator;
    std::weak_ptr<ProductionData> _productionData;
    std::weak_ptr<ServiceProvider> _serviceProvider;  // kept for the module records; not used here
};

}  // namespace qel::core::n2k
