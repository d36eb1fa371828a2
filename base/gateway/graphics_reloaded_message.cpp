#include "base/gateway/graphics_reloaded_message.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
GraphicsReloadedMessage::~GraphicsReloadedMessage() = default;

}  // namespace qel::base::gateway::messages
