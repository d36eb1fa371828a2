/*
 * Converts a cached channel into a status entry, reading the same status bytes differently for
 * each channel type.
 */
#include "base/gateway/mfd_status_update.h"

#include "core/mfd_channel.h"

namespace qel::base::gateway::messages {

MfdStatusUpdate::MfdStatusUpdate(const qel::core::MfdChannel& channel)
    : channelType(channel.type), channelId(static_cast<uint16_t>(channel.id)) {
    // Without a status, state 0 means unknown rather than off; only type and id are filled in.
    if (!channel.statusValid) {
        return;
    }
    const auto& status = channel.status;
    switch (channel.type) {
        case kChannelKindPulse:
        case kChannelKindMomentary:
            state = static_cast<uint8_t>(channel.value & 0xFFu);
            break;
        case kChannelKindDimmer:
            flags = status[0];
            // Whole percent to tenths: 55 becomes 550, and even 255 gives 2550, which fits.
            dimmerLevel = static_cast<uint16_t>(status[1] * 10u);
            break;
        case kChannelKindSignalValue:
            state = static_cast<uint8_t>(channel.value & 0x01u);
            flags = status[0];
            secondStatus = status[1];
            // Low byte first: 0x10, 0x27, 0, 0 gives 10000.
            signalValue = static_cast<uint32_t>(status[2]) | (static_cast<uint32_t>(status[3]) << 8) |
                          (static_cast<uint32_t>(status[4]) << 16) | (static_cast<uint32_t>(status[5]) << 24);
            break;
        default:
            break;
    }
    // Other channel types get here too, with only the raw fields filled.
    rawValue = channel.value;
    rawStatus = status;
}

MfdStatusUpdate::~MfdStatusUpdate() = default;

}  // namespace qel::base::gateway::messages
