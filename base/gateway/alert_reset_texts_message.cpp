#include "base/gateway/alert_reset_texts_message.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
AlertResetTextsMessage::~AlertResetTextsMessage() = default;

}  // namespace qel::base::gateway::messages
