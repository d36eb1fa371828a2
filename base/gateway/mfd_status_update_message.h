#pragma once

#include <cstdint>
#include <vector>

#include "base/gateway/iqel_core_message.h"
#include "base/gateway/mfd_status_update.h"

namespace qel::base::gateway::messages {

// Status changes of switching channels (from the bus, or made by the core).
class MfdStatusUpdateMessage : public IQelCoreMessage {
public:
    MfdStatusUpdateMessage() = default;
    MfdStatusUpdateMessage(const MfdStatusUpdateMessage&) = default;
    MfdStatusUpdateMessage(MfdStatusUpdateMessage&&) = default;
    MfdStatusUpdateMessage& operator=(const MfdStatusUpdateMessage&) = default;
    MfdStatusUpdateMessage& operator=(MfdStatusUpdateMessage&&) = default;
    ~MfdStatusUpdateMessage() override;

    uint8_t headerByte = 0;  // byte 11 of the bridge's frame; zero when made by the core
    std::vector<MfdStatusUpdate> updates;
};

}  // namespace qel::base::gateway::messages
