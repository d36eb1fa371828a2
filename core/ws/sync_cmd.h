// SyncCmd (type 0x40): known to the protocol, but neither read nor written by the daemon.
#pragma once

#include "core/ws/ws_base_message.h"

#include <cstdint>

namespace qel::core::ws {

class SyncCmd : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x40;

    uint8_t GetType() const override { return kType; }

    uint8_t messagecmd = 0;
};

}  // namespace qel::core::ws
