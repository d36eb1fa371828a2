// SettingsUpdatedNotification (type 0x30, sent with command 4): the settings have changed; the
// pages read them again.
#pragma once

#include "core/ws/ws_base_message.h"

#include <cstdint>

namespace qel::core::ws {

class SettingsUpdatedNotification : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x30;
    static constexpr uint8_t kCmd = 4;

    uint8_t GetType() const override { return kType; }
};

}  // namespace qel::core::ws
