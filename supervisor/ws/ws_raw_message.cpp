#include "supervisor/ws/ws_raw_message.h"

#include <easylogging++.h>

#include <utility>

#include "supervisor/ws/ws_json_fields.h"

namespace qel::supervisor::ws {

namespace {

constexpr const char* kSecretKeys[] = {"password", "hotspotkey", "clientkey"};
constexpr const char* kMask = "*****";

// Whether a dropped frame's line is written now: always without a throttle; else the number of
// frames it stands for, or 0.
size_t _Line(base::LogThrottle* throttle) {
    return throttle != nullptr ? throttle->Add() : 1;
}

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

std::optional<nlohmann::json> ParseFrameText(std::string_view text, base::LogThrottle* dropped) {
    if (text.size() > kMaxTextFrameSize) {
        if (const size_t count = _Line(dropped)) {
            LOG(ERROR) << "Dropping a text frame of " << text.size() << " bytes: a text message has at most "
                       << kMaxTextFrameSize
                       << " (" << count << " frames dropped since the last such line)";
        }
        return std::nullopt;
    }
    try {
        return base::ParseJson(text, kTextFrameBounds);
    } catch (const nlohmann::json::parse_error& e) {
        if (const size_t count = _Line(dropped)) {
            LOG(ERROR) << "Dropping a text frame that is not JSON: parse error at byte " << e.byte << " of "
                       << text.size()
                       << " (" << count << " frames dropped since the last such line)";
        }
    } catch (const nlohmann::json::exception& e) {
        // A number beyond the range of a double; the library's text names the number only.
        if (const size_t count = _Line(dropped)) {
            LOG(ERROR) << "Dropping a text frame that is not JSON: " << e.what()
                       << " (" << count << " frames dropped since the last such line)";
        }
    } catch (const base::JsonBoundsError& e) {
        if (const size_t count = _Line(dropped)) {
            LOG(ERROR) << "Dropping a text frame of " << text.size() << " bytes: " << e.what()
                       << " (" << count << " frames dropped since the last such line)";
        }
    }
    return std::nullopt;
}

bool WsRawMessageFromJson(WsRawMessage& raw, nlohmann::json value, base::LogThrottle* dropped) {
    raw.type = 0;
    if (value.is_object()) {
        const auto it = value.find("messagetype");
        if (it != value.end()) {
            if (!it->is_number() && !it->is_boolean()) {
                if (const size_t count = _Line(dropped)) {
                    LOG(ERROR) << "Dropping a text frame whose messagetype is of type " << it->type_name()
                               << " (" << count << " frames dropped since the last such line)";
                }
                return false;
            }
            raw.type = static_cast<uint8_t>(JsonNumberBits(*it));
        }
    }
    raw.payload = std::move(value);
    return true;
}

bool WsRawMessageFromText(WsRawMessage& raw, std::string_view text) {
    std::optional<nlohmann::json> value = ParseFrameText(text);
    return value && WsRawMessageFromJson(raw, std::move(*value));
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
