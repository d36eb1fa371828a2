#include "base/gateway/set_unit_id.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
SetUnitId::~SetUnitId() = default;

}  // namespace qel::base::gateway::messages
