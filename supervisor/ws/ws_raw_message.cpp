#include "supervisor/ws/ws_raw_message.h"

#include <easylogging++.h>

#include "supervisor/ws/ws_json_fields.h"

namespace qel::supervisor::ws {

namespace {

constexpr const char* kSecretKeys[] = {"password", "hotspotkey", "clientkey"};
constexpr const char* kMask = "*****";

void _Mask(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            bool secret = false;
            for (const char* name : kSecretKeys) {
                secret = secret || key == name;
            }
            if (secret) {
                member = kMask;
            } else {
                _Mask(member);
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) {
            _Mask(element);
        }
    }
}

}  // namespace

std::optional<nlohmann::json> ParseFrameText(std::string_view text) {
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        LOG(ERROR) << "Dropping a text frame that is not JSON: parse error at byte " << e.byte << " of "
                   << text.size();
    }
    return std::nullopt;
}

bool WsRawMessageFromJson(WsRawMessage& raw, const nlohmann::json& value) {
    raw.type = 0;
    if (value.is_object()) {
        const auto it = value.find("messagetype");
        if (it != value.end()) {
            if (!it->is_number() && !it->is_boolean()) {
                LOG(ERROR) << "Dropping a text frame whose messagetype is of type " << it->type_name();
                return false;
            }
            raw.type = static_cast<uint8_t>(JsonNumberBits(*it));
        }
    }
    raw.payload = value;
    return true;
}

bool WsRawMessageFromText(WsRawMessage& raw, std::string_view text) {
    const std::optional<nlohmann::json> value = ParseFrameText(text);
    return value && WsRawMessageFromJson(raw, *value);
}

std::string WsRawMessageToText(const WsRawMessage& raw) {
    nlohmann::json payload = raw.payload;
    if (!payload.is_object()) {
        payload = nlohmann::json::object();
    }
    payload["messageType"] = static_cast<unsigned>(raw.type);
    try {
        return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        LOG(ERROR) << "Cannot write message of type " << static_cast<unsigned>(raw.type) << ": " << e.what();
    }
    return {};
}

std::string MaskedFrameText(const nlohmann::json& value) {
    nlohmann::json masked = value;
    _Mask(masked);
    return masked.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qel::supervisor::ws
