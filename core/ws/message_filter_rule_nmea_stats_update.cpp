#include "core/ws/message_filter_rule_nmea_stats_update.h"

#include "core/ws/nmea_data_items_stats_update.h"
#include "core/ws/subscriber.h"

namespace qel::core::ws {

// Tests the class before reading itemId, since a failed pointer cast gives null. A page without
// item subscriptions gets no statistics.
bool MessageFilterRuleNmeaStatsUpdate::IsAllowed(const WsBaseMessage& message, const Subscriber& subscriber) const {
    const auto* update = dynamic_cast<const NmeaDataItemsStatsUpdate*>(&message);
    return update != nullptr && subscriber.nmeaDataItemIds.count(update->itemId) != 0;
}

}  // namespace qel::core::ws
