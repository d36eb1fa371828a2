// The CRC that the maker's proprietary messages (PGN 126720) carry: CRC-32 with polynomial
// 0x04C11DB7 and initial value 0xFFFFFFFF, no reflection and no final XOR, over the payload from
// byte 4 on taken as little-endian 32-bit words (missing bytes of the last word count as 0xFF).
// Its low 16 bits go into payload bytes 2 and 3, low byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::n2k {

constexpr uint32_t kCrc32Polynomial = 0x04C11DB7;
constexpr uint32_t kCrc32Initial = 0xFFFFFFFF;
// The proprietary header's CRC field: payload bytes 2 and 3.
constexpr size_t kCrcFieldOffset = 2;
// The CRC covers the payload from here on.
constexpr size_t kCrcFirstCoveredByte = 4;

// One word step: XOR the word into the register, then 32 shifts with the polynomial.
uint32_t Crc32(uint32_t word, uint32_t initial, uint32_t polynomial);
// Word steps over the words in order, starting from the initial value.
uint32_t Crc32(const uint32_t* words, size_t count, uint32_t initial, uint32_t polynomial);
uint32_t Crc32(const std::vector<uint32_t>& words, uint32_t initial, uint32_t polynomial);
// The CRC of a proprietary payload: the words from byte 4 on. A payload of at most 4 bytes gives
// the initial value.
uint32_t Crc32(const std::vector<uint8_t>& payload, uint32_t initial, uint32_t polynomial);

// Writes the low 16 bits of the payload's CRC into bytes 2 (low) and 3 (high). A payload without
// bytes 2 and 3 is left unchanged; the function returns whether it stamped.
bool StampPayloadCrc(std::vector<uint8_t>& payload);

}  // namespace qel::n2k
