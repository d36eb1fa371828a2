#include "base/gateway/bootloader_reply.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
BootloaderReply::~BootloaderReply() = default;

}  // namespace qel::base::gateway::messages
