// Reading the keys of received administration messages. A required key that is missing or of the
// wrong JSON type fails the read with a WsMessageReadError, whose text names what was found
// ("type must be string, but is number"); the message is then dropped by the dispatch.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qel::supervisor::ws {

class WsMessageReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The low 64 bits of a JSON number (a fraction cut off; a value beyond 64 bits gives 0), or of a
// boolean as 0 or 1. The caller checks the type.
uint64_t JsonNumberBits(const nlohmann::json& value);

// The member `key` of an object payload; throws when the payload is not an object or lacks the key.
const nlohmann::json& RequireMember(const nlohmann::json& payload, const char* key);

std::string RequireString(const nlohmann::json& payload, const char* key);

// A number; `acceptBoolean` lets true and false count as 1 and 0 (not for enumerations).
uint64_t RequireNumber(const nlohmann::json& payload, const char* key, bool acceptBoolean);

// The value when present with the JSON type, else the fallback.
std::string OptionalString(const nlohmann::json& payload, const char* key, const std::string& fallback = {});
bool OptionalBoolean(const nlohmann::json& payload, const char* key, bool fallback = false);

}  // namespace qel::supervisor::ws
