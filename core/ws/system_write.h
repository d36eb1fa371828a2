// SystemWrite (type 0x32): a page writes one setting, or reverts it to the external value.
#pragma once

#include "core/ws/ws_base_message.h"

#include <cstdint>
#include <string>

namespace qel::core::ws {

class SystemWrite : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x32;

    uint8_t GetType() const override { return kType; }

    std::string key;
    std::string value;
    bool overrideFlag = false;
    bool revertFlag = false;
};

}  // namespace qel::core::ws
