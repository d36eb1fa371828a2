// Core command for the display bridge's channel status update: the entries go to the core as one
// MfdStatusUpdateMessage, which keeps them in the channel cache.
#pragma once

#include "base/base_message_command.h"
#include "core/n2k/arvelo_mfd_status_update.h"
#include "core/n2k/can_raw_message.h"

#include <memory>

namespace qel::core::gateway {
class IQelCoreApiAdapter;
}  // namespace qel::core::gateway

namespace qel::core::n2k {

class ArveloMfdStatusUpdateCommand : public base::BaseMessageCommand<ArveloMfdStatusUpdate, CanRawMessage> {
public:
    explicit ArveloMfdStatusUpdateCommand(std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter);
    ArveloMfdStatusUpdateCommand(std::weak_ptr<ParsingHandler> parsingHandler,
                                 std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter);

    void Execute(const CanRawMessage& raw) override;

private:
    std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> _coreAdapter;
};

}  // namespace qel::core::n2k
