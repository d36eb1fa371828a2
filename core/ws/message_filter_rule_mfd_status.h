// Channel status (MfdStatus) goes only to the pages subscribed to the channel.
#pragma once

#include "core/ws/imessage_filter_rule.h"

namespace qel::core::ws {

class MessageFilterRuleMfdStatus : public IMessageFilterRule {
public:
    bool IsAllowed(const WsBaseMessage& message, const Subscriber& subscriber) const override;
};

}  // namespace qel::core::ws
