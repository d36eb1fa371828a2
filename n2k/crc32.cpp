/*
 * Computes a CRC over 32-bit words, top bit first, and stamps it into a payload. The overloads for
 * word arrays and payloads both chain the single-word step, passing each result on as the next
 * initial value.
 */
#include "n2k/crc32.h"

namespace qel::n2k {

uint32_t Crc32(uint32_t word, uint32_t initial, uint32_t polynomial) {
    uint32_t crc = initial ^ word;
    for (int bit = 0; bit < 32; ++bit) {
        crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ polynomial : crc << 1;
    }
    return crc;
}

uint32_t Crc32(const uint32_t* words, size_t count, uint32_t initial, uint32_t polynomial) {
    uint32_t crc = initial;
    for (size_t i = 0; i < count; ++i) {
        crc = Crc32(words[i], crc, polynomial);
    }
    return crc;
}

uint32_t Crc32(const std::vector<uint32_t>& words, uint32_t initial, uint32_t polynomial) {
    return Crc32(words.data(), words.size(), initial, polynomial);
}

uint32_t Crc32(const std::vector<uint8_t>& payload, uint32_t initial, uint32_t polynomial) {
    const size_t size = payload.size();
    uint32_t crc = initial;
    for (size_t start = kCrcFirstCoveredByte; start < size; start += 4) {
        uint32_t word = 0;
        for (size_t i = 0; i < 4; ++i) {
            // A 6-byte payload gives one word: bytes 4 and 5 in the low half, 0xFFFF in the high
            // half.
            const uint32_t byte = start + i < size ? payload[start + i] : 0xFF;
            word |= byte << (8 * i);
        }
        crc = Crc32(word, crc, polynomial);
    }
    return crc;
}

// Call this once the bytes from 4 on are final; the stamped field is not covered, so stamping
// again gives the same value. A 4-byte payload gets FF FF.
bool StampPayloadCrc(std::vector<uint8_t>& payload) {
    if (payload.size() < kCrcFieldOffset + 2) {
        return false;
    }
    const uint32_t crc = Crc32(payload, kCrc32Initial, kCrc32Polynomial);
    payload[kCrcFieldOffset] = static_cast<uint8_t>(crc & 0xFF);
    payload[kCrcFieldOffset + 1] = static_cast<uint8_t>((crc >> 8) & 0xFF);
    return true;
}

}  // namespace qel::n2k
