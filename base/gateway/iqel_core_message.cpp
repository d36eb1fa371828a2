/*
 * Derives a message's name from its runtime type, so subclasses need no naming code.
 */
#include "base/gateway/iqel_core_message.h"

#include <typeinfo>

namespace qel::base::gateway::messages {

const char* IQelCoreMessage::GetTypeName() const { return typeid(*this).name(); }

std::string IQelCoreMessage::GetTypeNameString() const { return GetTypeName(); }

// Pure virtual, yet defined because derived destructors call it.
IQelCoreMessage::~IQelCoreMessage() = default;

}  // namespace qel::base::gateway::messages
