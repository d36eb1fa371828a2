#include "base/gateway/settings_request_message.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
SettingsRequestMessage::~SettingsRequestMessage() = default;

}  // namespace qel::base::gateway::messages
