// Byte helpers of the bus message parsers and builders: bounds-checked little-endian reads from a
// received frame, and little-endian appends to a frame being built.
#pragma once

#include "core/n2k/can_raw_message.h"
#include "core/n2k/proprietary_header.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qel::core::n2k {

// Reads fields of one received frame. Every read is checked against the frame's length first (in
// 64-bit arithmetic, so offsets taken from the frame's own size fields cannot wrap); a field that
// lies past the end rejects the whole frame: a warning
//   "Malformed <kind> from address <source> (<length> bytes): <reason>"
// and BadRawMessageException. Nothing outside the data is ever read.
class FrameReader {
public:
    // kind names the message in the log line, for example "bootloader reply".
    FrameReader(const CanRawMessage& raw, std::string kind);

    size_t Size() const { return _data.size(); }
    // Whether count bytes from offset lie inside the frame.
    bool Has(uint64_t offset, uint64_t count) const;
    // Rejects the frame with "frame ends before <field>" unless count bytes from offset lie inside it.
    void Require(uint64_t offset, uint64_t count, const char* field) const;

    uint8_t U8(uint64_t offset, const char* field) const;
    uint16_t U16(uint64_t offset, const char* field) const;
    uint32_t U32(uint64_t offset, const char* field) const;
    // count bytes from offset, in order.
    std::vector<uint8_t> Bytes(uint64_t offset, uint64_t count, const char* field) const;
    // The 11-byte proprietary header; rejects a frame shorter than that.
    ProprietaryHeader Header() const;

    // Logs the warning with the reason and throws BadRawMessageException.
    [[noreturn]] void Reject(const std::string& reason) const;

private:
    const CanRawMessage& _raw;
    const std::vector<uint8_t>& _data;
    std::string _kind;
};

void AppendU16(std::vector<uint8_t>& data, uint16_t value);
void AppendU32(std::vector<uint8_t>& data, uint32_t value);

}  // namespace qel::core::n2k
