#pragma once

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// Marks every switching channel unavailable (the bus bridge is gone).
class SetAllMFDChannelsUnavailable : public IQelCoreMessage {
public:
    SetAllMFDChannelsUnavailable() = default;
    SetAllMFDChannelsUnavailable(const SetAllMFDChannelsUnavailable&) = default;
    SetAllMFDChannelsUnavailable(SetAllMFDChannelsUnavailable&&) = default;
    SetAllMFDChannelsUnavailable& operator=(const SetAllMFDChannelsUnavailable&) = default;
    SetAllMFDChannelsUnavailable& operator=(SetAllMFDChannelsUnavailable&&) = default;
    ~SetAllMFDChannelsUnavailable() override;
};

}  // namespace qel::base::gateway::messages
