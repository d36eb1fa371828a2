#include "core/ws/message_filter_rule_mfd_status.h"

#include "core/ws/mfd_status.h"
#include "core/ws/subscriber.h"

namespace qel::core::ws {

// The pointer cast gives null for another message class, so that test must come first. An empty
// subscription set lets nothing through.
bool MessageFilterRuleMfdStatus::IsAllowed(const WsBaseMessage& message, const Subscriber& subscriber) const {
    const auto* status = dynamic_cast<const MfdStatus*>(&message);
    return status != nullptr && subscriber.mfdChannelIds.count(status->channelId) != 0;
}

}  // namespace qel::core::ws
