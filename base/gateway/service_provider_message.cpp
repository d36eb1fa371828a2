#include "base/gateway/service_provider_message.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
ServiceProviderMessage::~ServiceProviderMessage() = default;

}  // namespace qel::base::gateway::messages
