#pragma once

#include <cstdint>
#include <vector>

#include "base/gateway/channel_kinds.h"
#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// One channel operation.
struct MfdControlEntry {
    uint8_t kind = 0;         // kChannelKindPulse, kChannelKindMomentary or kChannelKindDimmer
    uint16_t channelId = 0;
    uint8_t state = 0;        // for momentary: 1 pressed, 0 released
    uint8_t dimmerLevel = 0;  // percent
};

// Operates switching channels.
class MfdControlMessage : public IQelCoreMessage {
public:
    MfdControlMessage() = default;
    MfdControlMessage(const MfdControlMessage&) = default;
    MfdControlMessage(MfdControlMessage&&) = default;
    MfdControlMessage& operator=(const MfdControlMessage&) = default;
    MfdControlMessage& operator=(MfdControlMessage&&) = default;
    ~MfdControlMessage() override;

    bool releaseAll = false;  // release every momentary channel pressed under the request id
    std::vector<MfdControlEntry> entries;
};

}  // namespace qel::base::gateway::messages
