#include "base/gateway/reset_cache.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
ResetCache::~ResetCache() = default;

}  // namespace qel::base::gateway::messages
