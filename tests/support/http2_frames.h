// HTTP/2 frames as bytes, for the tests of the API's gate: only the 9-byte header matters to it,
// so payloads are zeros unless given.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/api/http2_frame_check.h"

namespace qel::test::h2 {

using Check = core::api::Http2FrameCheck;

inline const std::string kPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);

inline std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, uint32_t length, std::string payload = {}) {
    std::string frame(9, '\0');
    frame[0] = static_cast<char>((length >> 16) & 0xff);
    frame[1] = static_cast<char>((length >> 8) & 0xff);
    frame[2] = static_cast<char>(length & 0xff);
    frame[3] = static_cast<char>(type);
    frame[4] = static_cast<char>(flags);
    for (int i = 0; i < 4; ++i) {
        frame[5 + i] = static_cast<char>((stream >> (24 - 8 * i)) & 0xff);
    }
    payload.resize(length, '\0');
    return frame + payload;
}

// A SETTINGS frame with these (identifier, value) pairs.
inline std::string Settings(const std::vector<std::pair<uint16_t, uint32_t>>& settings) {
    std::string payload;
    for (auto [id, value] : settings) {
        payload += static_cast<char>(id >> 8);
        payload += static_cast<char>(id & 0xff);
        for (int i = 0; i < 4; ++i) {
            payload += static_cast<char>((value >> (24 - 8 * i)) & 0xff);
        }
    }
    return Frame(Check::kSettings, 0, 0, static_cast<uint32_t>(payload.size()), payload);
}

inline std::string SettingsAck() { return Frame(Check::kSettings, Check::kFlagAck, 0, 0); }

// A call's request: its header block in one frame and one message that ends the stream.
inline std::string Call(uint32_t stream) {
    return Frame(Check::kHeaders, Check::kFlagEndHeaders, stream, 120) +
           Frame(Check::kData, Check::kFlagEndStream, stream, 20);
}

// The server's answer that ends a stream: headers, a message, trailers.
inline std::string Answer(uint32_t stream) {
    return Frame(Check::kHeaders, Check::kFlagEndHeaders, stream, 40) + Frame(Check::kData, 0, stream, 30) +
           Frame(Check::kHeaders, Check::kFlagEndHeaders | Check::kFlagEndStream, stream, 20);
}

inline std::string Repeat(const std::string& bytes, size_t times) {
    std::string all;
    for (size_t i = 0; i < times; ++i) {
        all += bytes;
    }
    return all;
}

}  // namespace qel::test::h2
