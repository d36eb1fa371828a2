/*
 * Builds CAN frames that hold at most eight data bytes and an identifier that fits its kind. The
 * Standard and Extended factories all end in the one constructor, which masks the identifier and
 * checks the size; the pointer variants check the count earlier as well, before they read.
 */
#include "n2k/frame.h"

#include <stdexcept>
#include <utility>

namespace qel::n2k {

namespace {

void CheckSize(size_t count) {
    if (count > Frame::kMaxDataBytes) {
        throw std::out_of_range("Too many data bytes");
    }
}

// Checks the size before copying, so that a bad count never makes us read the caller's buffer.
std::vector<uint8_t> CopyBytes(const uint8_t* bytes, size_t count) {
    CheckSize(count);
    // With a count of 0 the pointer is not touched, so it may be null.
    if (count == 0) {
        return {};
    }
    return std::vector<uint8_t>(bytes, bytes + count);
}

}  // namespace

// Excess identifier bits are dropped silently, while excess data throws: a standard 0x801 becomes
// 0x001, and an extended 0x98EEFF01 becomes 0x18EEFF01.
Frame::Frame(uint32_t identifier, bool isExtended, std::vector<uint8_t> bytes)
    : id(identifier & (isExtended ? kExtendedIdMask : kStandardIdMask)), extended(isExtended) {
    CheckSize(bytes.size());
    data = std::move(bytes);
}

Frame Frame::Standard(uint32_t identifier, std::initializer_list<uint8_t> bytes) {
    return Frame(identifier, false, std::vector<uint8_t>(bytes));
}

Frame Frame::Standard(uint32_t identifier, const std::vector<uint8_t>& bytes) {
    return Frame(identifier, false, bytes);
}

Frame Frame::Standard(uint32_t identifier, const uint8_t* bytes, size_t count) {
    return Frame(identifier, false, CopyBytes(bytes, count));
}

Frame Frame::Extended(uint32_t identifier, std::initializer_list<uint8_t> bytes) {
    return Frame(identifier, true, std::vector<uint8_t>(bytes));
}

Frame Frame::Extended(uint32_t identifier, const std::vector<uint8_t>& bytes) {
    return Frame(identifier, true, bytes);
}

Frame Frame::Extended(uint32_t identifier, const uint8_t* bytes, size_t count) {
    return Frame(identifier, true, CopyBytes(bytes, count));
}

}  // namespace qel::n2k
