// Numbers inside the data bytes of web messages: little-endian, read only after the caller has
// checked that the bytes exist.
#pragma once

#include "base/bad_raw_message_exception.h"
#include "core/ws/ws_raw_message.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::core::ws {

// Throws BadRawMessageException unless the message has at least `size` data bytes.
inline void RequireDataSize(const WsRawMessage& raw, size_t size) {
    if (raw.data.size() < size) {
        throw base::BadRawMessageException();
    }
}

inline uint16_t ReadU16(const std::vector<uint8_t>& data, size_t offset) {
    return static_cast<uint16_t>(data[offset] | data[offset + 1] << 8);
}

// The byte at `offset`, or 0 beyond the end of the data.
inline uint8_t ByteOrZero(const std::vector<uint8_t>& data, size_t offset) {
    return offset < data.size() ? data[offset] : 0;
}

inline void AppendU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

inline void AppendU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>((value >> shift) & 0xFF));
    }
}

inline void AppendU64(std::vector<uint8_t>& out, uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) {
        out.push_back(static_cast<uint8_t>((value >> shift) & 0xFF));
    }
}

}  // namespace qel::core::ws
