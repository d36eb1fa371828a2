// A client that operates momentary channels: the adapter its messages come through and the
// request id (trigger id) that adapter gives them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qel::core {

struct MomentarySubscriber {
    MomentarySubscriber(uint8_t adapter, std::string trigger) : adapterId(adapter), triggerId(std::move(trigger)) {}

    uint8_t adapterId = 0;
    std::string triggerId;
};

}  // namespace qel::core
