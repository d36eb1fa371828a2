// Little-endian numbers in bus payloads: PGNs in 3 bytes, 16- and 32-bit numbers, and a reader
// that refuses to go past the end of a frame.
#pragma once

#include "base/bad_raw_message_exception.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::core::n2k {

inline void AppendU16(std::vector<uint8_t>& data, uint16_t value) {
    data.push_back(static_cast<uint8_t>(value & 0xFF));
    data.push_back(static_cast<uint8_t>(value >> 8));
}

// PGN bits 0-7, 8-15 and 16-23.
inline void AppendPgn(std::vector<uint8_t>& data, uint32_t pgn) {
    data.push_back(static_cast<uint8_t>(pgn & 0xFF));
    data.push_back(static_cast<uint8_t>((pgn >> 8) & 0xFF));
    data.push_back(static_cast<uint8_t>((pgn >> 16) & 0xFF));
}

// Reads a payload from an offset on; every read past the end throws BadRawMessageException.
class PayloadReader {
public:
    PayloadReader(const std::vector<uint8_t>& data, size_t offset) : _data(data), _offset(offset) {}

    uint8_t U8() {
        _Need(1);
        return _data[_offset++];
    }
    uint16_t U16() {
        const uint16_t low = U8();
        return static_cast<uint16_t>(low | U8() << 8);
    }
    uint32_t U24() {
        const uint32_t low = U16();
        return low | static_cast<uint32_t>(U8()) << 16;
    }
    uint32_t U32() {
        const uint32_t low = U16();
        return low | static_cast<uint32_t>(U16()) << 16;
    }
    void Skip(size_t count) {
        _Need(count);
        _offset += count;
    }
    // Copies the next N bytes into out.
    template <typename TArray>
    void Bytes(TArray& out) {
        _Need(out.size());
        for (auto& byte : out) {
            byte = _data[_offset++];
        }
    }

private:
    void _Need(size_t count) const {
        if (_offset > _data.size() || _data.size() - _offset < count) {
            throw base::BadRawMessageException();
        }
    }

    const std::vector<uint8_t>& _data;
    size_t _offset;
};

}  // namespace qel::core::n2k
