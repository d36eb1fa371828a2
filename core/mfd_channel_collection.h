// The cache of the 500 switching channels: the status the bus last reported for each and its
// description from the graphics package's signal-info.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ijson_reader.h"
#include "base/log_throttle.h"
#include "core/mfd_channel.h"

namespace qel::base::gateway::messages {
class ChannelConfigurationReply;
}

namespace qel::core {

// The graphics package's description of the channels.
inline constexpr char kSignalInfoFile[] = "/var/lib/qel/graphics/web/signal-info.json";

class MfdChannelCollection {
public:
    static constexpr uint32_t kChannelCount = 500;

    // Channels 1 to 500, without status or description.
    MfdChannelCollection();
    MfdChannelCollection(const MfdChannelCollection&) = delete;
    MfdChannelCollection& operator=(const MfdChannelCollection&) = delete;

    // The channel of an id from 1 to 500; any other id is logged and gives nothing. The reference
    // stays valid for the life of the collection.
    std::optional<std::reference_wrapper<MfdChannel>> GetMfdChannel(uint32_t id);
    std::optional<std::reference_wrapper<const MfdChannel>> GetMfdChannel(uint32_t id) const;

    // Clears every channel's status, then applies the descriptions of the reader's document. A channel
    // that the document does not describe keeps the description an earlier document gave it.
    void LoadSignalInfo(const base::IJsonReader& reader);

    // Marks every channel's status unavailable.
    void SetAllUnavailable();

    // All channels, in id order (channel n at index n - 1).
    const std::vector<MfdChannel>& GetChannels() const { return _channels; }

    // The descriptions of all 500 channels, in id order.
    std::shared_ptr<base::gateway::messages::ChannelConfigurationReply> CreateChannelConfigurationReply() const;

private:
    void _LogOutOfRange() const;
    mutable base::LogThrottle _outOfRangeLines{std::chrono::seconds{10}};
    void _ApplySignalInfoEntry(const nlohmann::json& entry);

    std::vector<MfdChannel> _channels;  // allocated once at its final size: references never move
};

}  // namespace qel::core
