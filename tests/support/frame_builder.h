// Received bus frames and their data bytes, for the tests of the bus message catalogue: one way to
// make the raw message a parser or a command is given, whatever its PGN and transfer method.
#pragma once

#include "core/n2k/can_raw_message.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace qel::test {

using Bytes = std::vector<uint8_t>;

// head followed by tail.
inline Bytes Concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The parts one after the other.
inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

// Little-endian bytes of a number.
inline Bytes U16Bytes(uint16_t value) {
    return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
}

inline Bytes U32Bytes(uint32_t value) {
    return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF),
            static_cast<uint8_t>((value >> 16) & 0xFF), static_cast<uint8_t>(value >> 24)};
}

// A received frame as the link layer hands it on. Its data has no spare capacity, so that a read
// past its end reaches memory the vector does not own and the sanitizer builds see it.
inline core::n2k::CanRawMessage ReceivedFrame(uint32_t pgn, Bytes data, uint8_t source, uint8_t destination,
                                              uint32_t transferMethod) {
    core::n2k::CanRawMessage raw;
    raw.pgn = pgn;
    raw.sourceAddress = source;
    raw.destinationAddress = destination;
    raw.transferMethod = transferMethod;
    raw.data = std::move(data);
    raw.data.shrink_to_fit();
    return raw;
}

}  // namespace qel::test
