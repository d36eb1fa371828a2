#include "supervisor/ws/ws_json_fields.h"

#include <cmath>

namespace qel::supervisor::ws {

namespace {

[[noreturn]] void _WrongType(const char* expected, const nlohmann::json& found) {
    throw WsMessageReadError(std::string("type must be ") + expected + ", but is " + found.type_name());
}

const nlohmann::json* _Find(const nlohmann::json& payload, const char* key) {
    if (!payload.is_object()) {
        return nullptr;
    }
    const auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
}

}  // namespace

uint64_t JsonNumberBits(const nlohmann::json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>();
    }
    if (value.is_number_integer()) {
        return static_cast<uint64_t>(value.get<int64_t>());
    }
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        if (std::isfinite(number) && std::fabs(number) < 9.2e18) {
            return static_cast<uint64_t>(static_cast<int64_t>(number));
        }
    }
    return 0;
}

const nlohmann::json& RequireMember(const nlohmann::json& payload, const char* key) {
    if (!payload.is_object()) {
        _WrongType("object", payload);
    }
    const nlohmann::json* member = _Find(payload, key);
    if (member == nullptr) {
        throw WsMessageReadError(std::string("key '") + key + "' not found");
    }
    return *member;
}

std::string RequireString(const nlohmann::json& payload, const char* key) {
    const nlohmann::json& member = RequireMember(payload, key);
    if (!member.is_string()) {
        _WrongType("string", member);
    }
    return member.get<std::string>();
}

uint64_t RequireNumber(const nlohmann::json& payload, const char* key, bool acceptBoolean) {
    const nlohmann::json& member = RequireMember(payload, key);
    if (!member.is_number() && !(acceptBoolean && member.is_boolean())) {
        _WrongType("number", member);
    }
    return JsonNumberBits(member);
}

std::string OptionalString(const nlohmann::json& payload, const char* key, const std::string& fallback) {
    const nlohmann::json* member = _Find(payload, key);
    return member != nullptr && member->is_string() ? member->get<std::string>() : fallback;
}

bool OptionalBoolean(const nlohmann::json& payload, const char* key, bool fallback) {
    const nlohmann::json* member = _Find(payload, key);
    return member != nullptr && member->is_boolean() ? member->get<bool>() : fallback;
}

}  // namespace qel::supervisor::ws
