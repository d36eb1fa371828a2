// Core command for a switching module's bootloader reply: it keeps the module record of the
// replying address (or, for a module hosting several units, of the replying unit) up to date and
// hands the reply to the core as a BootloaderReply, which the internal API streams to the
// supervisor.
#pragma once

#include "base/base_message_command.h"
#include "core/n2k/bootloader/arvelo_bootloading_message_reply.h"
#include "core/n2k/can_raw_message.h"

#include <memory>

namespace qel::core {
struct ArveloDevice;
class ICommunicator;
class ProductionData;
class ServiceProvider;
namespace gateway {
class IQelCoreApiAdapter;
}  // namespace gateway
}  // namespace qel::core

namespace qel::core::n2k {

class ArveloBootloadingMessageReplyCommand
    : public base::BaseMessageCommand<ArveloBootloadingMessageReply, CanRawMessage> {
public:
    // coreAdapter: the bus side of the core gateway, through which the reply is posted.
    ArveloBootloadingMessageReplyCommand(std::weak_ptr<ICommunicator> communicator,
                                         std::weak_ptr<ProductionData> productionData,
                                         std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter,
                                         std::weak_ptr<ServiceProvider> serviceProvider);

    // Nothing is updated or posted while the service provider is gone; the record is updated but
    // nothing posted while the bus adapter is gone.
    void Execute(const CanRawMessage& raw) override;

private:
    // Writes the reply's address, unit id, serial byte and product code into the module record and
    // refreshes its time stamp; hands the reply back.
    std::unique_ptr<ArveloBootloadingMessageReply> _EnrichDevice(std::shared_ptr<ArveloDevice> device,
                                                                 std::unique_ptr<ArveloBootloadingMessageReply> reply);

    std::weak_ptr<ICommunicator> _communicator;      // kept for symmetry with the request; not used
    std::weak_ptr<ProductionData> _productionData;  // kept for symmetry with the request; not used
    std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> _coreAdapter;
    std::weak_ptr<ServiceProvider> _serviceProvider;
};

}  // namespace qel::core::n2k
