// Parser of SettingsUpdatedNotification (0x30, any command), sent only: command 4, no data.
#pragma once

#include "base/base_message_parser.h"
#include "core/ws/settings_updated_notification.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

class SettingsUpdatedNotificationMessageParser
    : public base::BaseMessageParser<SettingsUpdatedNotification, WsRawMessage> {
public:
    uint32_t GetPgn() const override { return SettingsUpdatedNotification::kType; }
    bool CanParse(const WsRawMessage&) const override { return true; }
    // Throws MessageParsingNotImplementedException.
    std::unique_ptr<SettingsUpdatedNotification> GetMessage(const WsRawMessage& raw) const override;
    std::unique_ptr<WsRawMessage> GetRawMessage(const SettingsUpdatedNotification& message) const override;
};

}  // namespace qel::core::ws
