// Core command for the display bridge's network management: the service details (sub-id 4) go to
// the core as a SoftSwitchDetailsServiceAvailableInfo. The service announcement (sub-id 1) is the
// link layer's: its own command hands it to the service-provider tracker.
#pragma once

#include "base/base_message_command.h"
#include "core/n2k/arvelo_mfd_network_management.h"
#include "core/n2k/can_raw_message.h"

#include <memory>

namespace qel::core::gateway {
class IQelCoreApiAdapter;
}  // namespace qel::core::gateway

namespace qel::core::n2k {

class ArveloMfdNetworkManagementCommand : public base::BaseMessageCommand<ArveloMfdNetworkManagement, CanRawMessage> {
public:
    explicit ArveloMfdNetworkManagementCommand(std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter);
    ArveloMfdNetworkManagementCommand(std::weak_ptr<ParsingHandler> parsingHandler,
                                      std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter);

    void Execute(const CanRawMessage& raw) override;

private:
    std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> _coreAdapter;
};

}  // namespace qel::core::n2k
