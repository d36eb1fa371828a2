#include "base/gateway/net_list_properties_data.h"

namespace qel::base::gateway::messages {

// Defined here so that the class's type information, and its type name, exist once.
NetListPropertiesData::~NetListPropertiesData() = default;

}  // namespace qel::base::gateway::messages
