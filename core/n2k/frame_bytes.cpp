/*
 * Implements the checked reads that parsers use on received frames and the appends used for
 * building them. Each multi-byte or single-byte read passes through Require, which asks Has and
 * hands a failure to Reject, where the warning is logged and the exception thrown. Because Reject
 * never returns, the code after a Require call can index the data directly.
 */
#include "core/n2k/frame_bytes.h"

#include "base/bad_raw_message_exception.h"

#include <easylogging++.h>

#include <utility>

namespace qel::core::n2k {

// Only references to the frame and its data are kept, so the frame must outlive the reader.
FrameReader::FrameReader(const CanRawMessage& raw, std::string kind)
    : _raw(raw), _data(raw.data), _kind(std::move(kind)) {}

bool FrameReader::Has(uint64_t offset, uint64_t count) const {
    const uint64_t size = _data.size();
    // Subtracting after the first test cannot go below zero, whereas offset + count could wrap
    // around. For 20 bytes, offset 16 and count 9, it compares 9 with 4 and fails.
    return offset <= size && count <= size - offset;
}

void FrameReader::Require(uint64_t offset, uint64_t count, const char* field) const {
    if (!Has(offset, count)) {
        Reject(std::string("frame ends before ") + field);
    }
}

uint8_t FrameReader::U8(uint64_t offset, const char* field) const {
    Require(offset, 1, field);
    return _data[static_cast<size_t>(offset)];
}

uint16_t FrameReader::U16(uint64_t offset, const char* field) const {
    Require(offset, 2, field);
    const size_t at = static_cast<size_t>(offset);
    return static_cast<uint16_t>(_data[at] | _data[at + 1] << 8);
}

uint32_t FrameReader::U32(uint64_t offset, const char* field) const {
    Require(offset, 4, field);
    const size_t at = static_cast<size_t>(offset);
    // Each byte is widened to unsigned before shifting; as a plain int, a byte of 0x80 or more
    // shifted by 24 would not fit.
    return static_cast<uint32_t>(_data[at]) | static_cast<uint32_t>(_data[at + 1]) << 8 |
           static_cast<uint32_t>(_data[at + 2]) << 16 | static_cast<uint32_t>(_data[at + 3]) << 24;
}

std::vector<uint8_t> FrameReader::Bytes(uint64_t offset, uint64_t count, const char* field) const {
    Require(offset, count, field);
    const auto first = _data.begin() + static_cast<std::ptrdiff_t>(offset);
    return std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(count));
}

ProprietaryHeader FrameReader::Header() const {
    Require(0, kProprietaryHeaderSize, "the end of the proprietary header");
    return ReadProprietaryHeader(_raw);
}

void FrameReader::Reject(const std::string& reason) const {
    LOG(WARNING) << "Malformed " << _kind << " from address " << static_cast<int>(_raw.sourceAddress) << " ("
                 << _data.size() << " bytes): " << reason;
    throw base::BadRawMessageException();
}

void AppendU16(std::vector<uint8_t>& data, uint16_t value) {
    data.push_back(static_cast<uint8_t>(value & 0xFF));
    data.push_back(static_cast<uint8_t>(value >> 8));
}

void AppendU32(std::vector<uint8_t>& data, uint32_t value) {
    // Emits the lowest byte first: 0x12345678 becomes 78 56 34 12.
    for (int shift = 0; shift < 32; shift += 8) {
        data.push_back(static_cast<uint8_t>((value >> shift) & 0xFF));
    }
}

}  // namespace qel::core::n2k
