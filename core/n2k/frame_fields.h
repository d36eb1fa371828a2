// Little-endian numbers inside the data bytes of standard bus messages, and the length check that
// comes before reading them.
#pragma once

#include "base/bad_raw_message_exception.h"
#include "core/n2k/can_raw_message.h"

#include <easylogging++.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::core::n2k {

// Logs "Malformed <what> from address <source> (<size> bytes): <reason>" at warning level and
// throws BadRawMessageException.
[[noreturn]] inline void RejectFrame(const CanRawMessage& raw, const char* what, const char* reason) {
    LOG(WARNING) << "Malformed " << what << " from address " << static_cast<unsigned>(raw.sourceAddress) << " ("
                 << raw.data.size() << " bytes): " << reason;
    throw base::BadRawMessageException();
}

// Rejects the frame unless it has at least `size` data bytes.
inline void RequireFrameSize(const CanRawMessage& raw, size_t size, const char* what) {
    if (raw.data.size() < size) {
        RejectFrame(raw, what, "frame too short");
    }
}

// Read only after the caller has checked that the bytes exist.
inline uint16_t ReadU16(const std::vector<uint8_t>& data, size_t offset) {
    return static_cast<uint16_t>(data[offset] | data[offset + 1] << 8);
}

inline uint32_t ReadU32(const std::vector<uint8_t>& data, size_t offset) {
    return static_cast<uint32_t>(data[offset]) | static_cast<uint32_t>(data[offset + 1]) << 8 |
           static_cast<uint32_t>(data[offset + 2]) << 16 | static_cast<uint32_t>(data[offset + 3]) << 24;
}

}  // namespace qel::core::n2k
