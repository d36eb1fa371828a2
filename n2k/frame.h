// One classic CAN frame as the link layer passes it around: identifier, extended flag and up to
// eight data bytes. A plain record, copied by value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace qel::n2k {

struct Frame {
    static constexpr size_t kMaxDataBytes = 8;
    static constexpr uint32_t kExtendedIdMask = 0x1FFFFFFF;  // 29 bits
    static constexpr uint32_t kStandardIdMask = 0x7FF;       // 11 bits

    Frame() = default;
    // Throws std::out_of_range("Too many data bytes") for more than eight bytes. The identifier is
    // kept masked to 29 bits (extended) or 11 bits (standard).
    Frame(uint32_t identifier, bool isExtended, std::vector<uint8_t> bytes);

    // Frames with an 11-bit identifier.
    static Frame Standard(uint32_t identifier, std::initializer_list<uint8_t> bytes);
    static Frame Standard(uint32_t identifier, const std::vector<uint8_t>& bytes);
    static Frame Standard(uint32_t identifier, const uint8_t* bytes, size_t count);
    // Frames with a 29-bit identifier, the only kind NMEA 2000 uses.
    static Frame Extended(uint32_t identifier, std::initializer_list<uint8_t> bytes);
    static Frame Extended(uint32_t identifier, const std::vector<uint8_t>& bytes);
    static Frame Extended(uint32_t identifier, const uint8_t* bytes, size_t count);

    uint32_t id = 0;
    bool extended = false;
    std::vector<uint8_t> data;
};

}  // namespace qel::n2k
