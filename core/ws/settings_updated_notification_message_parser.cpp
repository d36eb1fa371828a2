/*
 * Sends the notice of changed settings as a bare frame: type and command are the whole message,
 * and no new values travel with it.
 */
#include "core/ws/settings_updated_notification_message_parser.h"

#include "base/message_parsing_not_implemented_exception.h"

namespace qel::core::ws {

std::unique_ptr<SettingsUpdatedNotification> SettingsUpdatedNotificationMessageParser::GetMessage(
    const WsRawMessage&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetMessage");
}

std::unique_ptr<WsRawMessage> SettingsUpdatedNotificationMessageParser::GetRawMessage(
    const SettingsUpdatedNotification& message) const {
    std::unique_ptr<WsRawMessage> raw = CreateRawMessage(message);
    // The message has no command member, so the class constant supplies it.
    raw->messagecmd = SettingsUpdatedNotification::kCmd;
    return raw;
}

}  // namespace qel::core::ws
