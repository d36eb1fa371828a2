// Core command for the master module's net-list acknowledgement: it goes to the core as a NetListAck,
// which the internal API streams to the supervisor's waiting net-list call.
#pragma once

#include "base/base_message_command.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/configuration/net_list_messages.h"

#include <memory>

namespace qel::core::gateway {
class IQelCoreApiAdapter;
}  // namespace qel::core::gateway

namespace qel::core::n2k {

class NetListAcknowledgementCommand : public base::BaseMessageCommand<NetListAcknowledgement, CanRawMessage> {
public:
    // coreAdapter: the bus side of the core gateway.
    explicit NetListAcknowledgementCommand(std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter);

    // Posts the unit bytes, selector, package number, code, error count and bus source address; the
    // error records themselves are not carried. Dropped silently while the adapter is gone.
    void Execute(const CanRawMessage& raw) override;

private:
    std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> _coreAdapter;
};

}  // namespace qel::core::n2k
