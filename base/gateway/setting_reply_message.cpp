#include "base/gateway/setting_reply_message.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
SettingReplyMessage::~SettingReplyMessage() = default;

}  // namespace qel::base::gateway::messages
