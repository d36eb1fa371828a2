// Heartbeat (type 0x30): with command 0 the bus's service provider is present (its unit byte and
// configuration checksum); with command 5 the keep-alive that every page answers with an
// Acknowledgement.
#pragma once

#include "core/ws/ws_base_message.h"

#include <cstdint>

namespace qel::core::ws {

class Heartbeat : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x30;
    static constexpr uint8_t kCmdServiceProvider = 0;
    static constexpr uint8_t kCmdKeepAlive = 5;

    uint8_t GetType() const override { return kType; }

    uint8_t messagecmd = kCmdServiceProvider;
    uint8_t providerUnit = 0;
    uint32_t configurationChecksum = 0;
};

}  // namespace qel::core::ws
