// Statistics of an NMEA data item go only to the pages subscribed to the item.
#pragma once

#include "core/ws/imessage_filter_rule.h"

namespace qel::core::ws {

class MessageFilterRuleNmeaStatsUpdate : public IMessageFilterRule {
public:
    bool IsAllowed(const WsBaseMessage& message, const Subscriber& subscriber) const override;
};

}  // namespace qel::core::ws
