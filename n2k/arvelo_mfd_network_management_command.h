// The link layer's part in the display bridge's network management (proprietary message id 400000):
// - ArveloMfdNetworkManagementCommand, a command of the link's own registry, hands the bridge's
//   service-available announcements (sub-id 1) to the core's service-provider tracker. The core's
//   own command for the message runs after it in any case.
// - RunServiceProviderChecks, the service-provider step of the bus membership's periodic run: the
//   tracker's probe, and one sync request (sub-id 18) to the oldest address of its sync queue.
#pragma once

#include "base/base_message_command.h"
#include "core/n2k/arvelo_mfd_network_management.h"
#include "core/n2k/can_raw_message.h"

#include <memory>

namespace qel::core {
class ICommunicator;
class ServiceProvider;
}  // namespace qel::core

namespace qel::n2k {

class NmeaBusMembership;

class ArveloMfdNetworkManagementCommand
    : public base::BaseMessageCommand<core::n2k::ArveloMfdNetworkManagement, core::n2k::CanRawMessage> {
public:
    ArveloMfdNetworkManagementCommand(std::weak_ptr<core::ServiceProvider> serviceProvider,
                                      std::weak_ptr<NmeaBusMembership> busMembership);

    // Announcements that arrive while the own address is not claimed are dropped (logged): the
    // node cannot answer them yet. A frame the parser refuses is logged and changes nothing.
    void Execute(const core::n2k::CanRawMessage& raw) override;

private:
    std::weak_ptr<core::ServiceProvider> _serviceProvider;
    std::weak_ptr<NmeaBusMembership> _busMembership;
};

// Runs the tracker's probe, then sends one sync request to the oldest queued address and removes
// it. The queue keeps its addresses while the bus interface is gone or the own address is not
// claimed, since the link would discard the request and the address would never get one.
void RunServiceProviderChecks(core::ServiceProvider& serviceProvider,
                              const std::shared_ptr<core::ICommunicator>& communicator, bool addressClaimed);

}  // namespace qel::n2k
