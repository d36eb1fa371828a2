// The administration page's frames as the supervisor's message framework sees them: a text frame
// (type code and JSON payload) or a binary upload frame (all its bytes, the first being the type
// code), each with the connection it came from.
//
// Text frames from the page are JSON objects whose "messagetype" is the type code; frames to the
// page carry the code under "messageType" and are written compactly.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_input.h"
#include "base/log_throttle.h"

namespace qel::base::websocket {
class IConnection;
}  // namespace qel::base::websocket

namespace qel::supervisor::ws {

using Socket = std::shared_ptr<base::websocket::IConnection>;

class WsRawMessage {
public:
    WsRawMessage() = default;
    explicit WsRawMessage(uint8_t type, nlohmann::json payload = nlohmann::json::object())
        : type(type), payload(std::move(payload)) {}

    uint8_t type = 0;
    // Received: the whole decoded value, "messagetype" included. To send: the message's keys.
    nlohmann::json payload;
    // The connection a received frame came from; empty for messages to send.
    Socket client;
};

class WsBinaryRawMessage {
public:
    WsBinaryRawMessage() = default;
    WsBinaryRawMessage(std::vector<uint8_t> bytes, Socket socket)
        : data(std::move(bytes)), type(data.empty() ? 0 : data[0]), client(std::move(socket)) {}

    // The whole frame, type byte included.
    std::vector<uint8_t> data;
    uint8_t type = 0;
    Socket client;
};

// The parser registries' key of a frame: its type code.
inline uint32_t GetMessageKey(const WsRawMessage& raw) {
    return raw.type;
}
inline uint32_t GetMessageKey(const WsBinaryRawMessage& raw) {
    return raw.type;
}

// Text frames from the page are small JSON objects: a log-in, a request, a few settings. Files
// travel as binary frames. A text frame beyond these bounds is refused before it becomes a
// document many times its size.
inline constexpr std::size_t kMaxTextFrameSize = 65536;
inline constexpr base::JsonBounds kTextFrameBounds{base::JsonBounds::kDefaultMaxDepth, 4096};

// Parses a received text frame as one complete JSON value. Nothing when it is not JSON, is larger
// or nested deeper than the bounds above, or holds a number beyond a double's range; the reason
// logged then never quotes the text, which may hold a password. With `dropped`, that line is
// written only when the throttle lets it through (any page can send such frames at will).
std::optional<nlohmann::json> ParseFrameText(std::string_view text, base::LogThrottle* dropped = nullptr);

// Fills `raw` from a decoded frame: the payload is the whole value and the type code its
// "messagetype" (booleans as 0 and 1, integers by their low 8 bits, fractions cut off) when it is
// an object that has one, else 0. False, with an error logged, when "messagetype" is neither a
// number nor a boolean.
bool WsRawMessageFromJson(WsRawMessage& raw, nlohmann::json value, base::LogThrottle* dropped = nullptr);

// ParseFrameText and WsRawMessageFromJson together.
bool WsRawMessageFromText(WsRawMessage& raw, std::string_view text);

// The frame text of a message to send: its payload with "messageType" set to the type code,
// compact, non-ASCII characters written as they are. Empty (logged) when the payload cannot be
// written, for example a text that is not valid UTF-8.
std::string WsRawMessageToText(const WsRawMessage& raw);

// The frame as a log line may show it: the values of the keys that carry passwords and Wi-Fi keys,
// at any depth, replaced by asterisks.
std::string MaskedFrameText(const nlohmann::json& value);

}  // namespace qel::supervisor::ws
