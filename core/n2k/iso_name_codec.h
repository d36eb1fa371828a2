// The 8 wire bytes of an ISO NAME, shared by the address claim, the commanded address and the alerts:
//   0-1 identity number bits 0-15; 2 bits 0-4 identity bits 16-20, bits 5-7 manufacturer code
//   bits 0-2; 3 manufacturer code bits 3-10; 4 device instance; 5 device function; 6 bit 0
//   reserved, bits 1-7 device class; 7 bits 0-3 system instance, bits 4-6 industry group, bit 7
//   arbitrary address capable.
// Templates over any message with those fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::core::n2k {

constexpr size_t kIsoNameSize = 8;

// A NAME carried as its 8 wire bytes.
using IsoNameBytes = std::array<uint8_t, kIsoNameSize>;

// The NAME as one 64-bit number (the wire bytes read little-endian), and back.
inline uint64_t IsoNameToNumber(const IsoNameBytes& name) {
    uint64_t number = 0;
    for (size_t i = name.size(); i-- > 0;) {
        number = number << 8 | name[i];
    }
    return number;
}

inline IsoNameBytes IsoNameFromNumber(uint64_t number) {
    IsoNameBytes name{};
    for (uint8_t& byte : name) {
        byte = static_cast<uint8_t>(number & 0xFF);
        number >>= 8;
    }
    return name;
}

// Reads the NAME fields (all but the reserved bit) from 8 bytes the caller has checked exist.
template <typename TName>
void DecodeIsoName(const uint8_t* bytes, TName& name) {
    name.identityNumber = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                          static_cast<uint32_t>(bytes[2] & 0x1F) << 16;
    name.manufacturerCode = static_cast<uint16_t>((bytes[2] | bytes[3] << 8) >> 5);
    name.deviceInstance = bytes[4];
    name.deviceFunction = bytes[5];
    name.deviceClass = static_cast<uint8_t>(bytes[6] >> 1);
    name.systemInstance = static_cast<uint8_t>(bytes[7] & 0x0F);
    name.industryGroup = static_cast<uint8_t>((bytes[7] >> 4) & 0x07);
    name.arbitraryAddressCapable = (bytes[7] & 0x80) != 0;
}

// Appends the 8 NAME bytes, each field masked to its width, the reserved bit 0.
template <typename TName>
void EncodeIsoName(const TName& name, std::vector<uint8_t>& out) {
    const uint32_t identity = name.identityNumber & 0x1FFFFF;
    const uint16_t manufacturer = name.manufacturerCode & 0x7FF;
    out.insert(out.end(), {
                              static_cast<uint8_t>(identity & 0xFF),
                              static_cast<uint8_t>((identity >> 8) & 0xFF),
                              static_cast<uint8_t>(((identity >> 16) & 0x1F) | ((manufacturer << 5) & 0xE0)),
                              static_cast<uint8_t>(manufacturer >> 3),
                              name.deviceInstance,
                              name.deviceFunction,
                              static_cast<uint8_t>((name.deviceClass & 0x7F) << 1),
                              static_cast<uint8_t>((name.systemInstance & 0x0F) | ((name.industryGroup << 4) & 0x70) |
                                                   (name.arbitraryAddressCapable ? 0x80 : 0x00)),
                          });
}

}  // namespace qel::core::n2k
