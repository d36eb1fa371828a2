#pragma once

#include <array>
#include <cstdint>

#include "base/gateway/channel_kinds.h"
#include "base/gateway/iqel_core_message.h"

namespace qel::core {
struct MfdChannel;
}

namespace qel::base::gateway::messages {

// One switching channel's status; the entry type of the status lists. Copyable.
class MfdStatusUpdate : public IQelCoreMessage {
public:
    MfdStatusUpdate() = default;
    // The status of a cached channel: id and type always; the other fields only when the
    // channel holds a status, the state, level and value fields as its type defines them.
    explicit MfdStatusUpdate(const qel::core::MfdChannel& channel);
    MfdStatusUpdate(const MfdStatusUpdate&) = default;
    MfdStatusUpdate(MfdStatusUpdate&&) = default;
    MfdStatusUpdate& operator=(const MfdStatusUpdate&) = default;
    MfdStatusUpdate& operator=(MfdStatusUpdate&&) = default;
    ~MfdStatusUpdate() override;

    uint8_t channelType = 0;  // kChannelKind*
    uint16_t channelId = 0;
    uint8_t state = 0;  // on/off state
    uint8_t reservedState = 0;  // zero in every entry the system makes
    uint16_t dimmerLevel = 0;  // tenths of a percent
    uint32_t signalValue = 0;
    uint8_t flags = 0;  // status byte 0
    uint8_t secondStatus = 0;  // status byte 1
    uint32_t rawValue = 0;
    std::array<uint8_t, 10> rawStatus{};
};

}  // namespace qel::base::gateway::messages
