#include "base/gateway/request_bootloader_information.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
RequestBootloaderInformation::~RequestBootloaderInformation() = default;

}  // namespace qel::base::gateway::messages
