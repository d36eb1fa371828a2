// Protobuf messages as the administration page sees them: printed by protobuf's JSON printer with
// its default options (JSON field names, enumerators by name, fields at their default value left
// out) and read back as a JSON value.
#pragma once

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

namespace qel::supervisor {

// Null (logged) when the message cannot be printed.
nlohmann::json ProtobufToJson(const google::protobuf::Message& message);

}  // namespace qel::supervisor
