// The ISO NAME of a bus node and its 8 wire bytes. Read as a little-endian 64-bit number the
// bytes are the NAME's value, which decides address contention (the lower value wins):
//   identity number (21 bits) + manufacturer code (11) << 21 + device instance (8) << 32
//   + device function (8) << 40 + device class (7) << 49 + system instance (4) << 56
//   + industry group (3) << 60 + arbitrary address capable (1) << 63.
#pragma once

#include <cstdint>
#include <memory>

namespace qel::core {
class ProductionData;
}  // namespace qel::core

namespace qel::n2k {

constexpr uint8_t kOwnDeviceFunction = 130;
constexpr uint8_t kOwnDeviceClass = 25;
constexpr uint8_t kOwnIndustryGroup = 4;  // marine

struct IsoName {
    uint32_t identityNumber = 0;    // 21 bits used
    uint16_t manufacturerCode = 0;  // 11 bits used
    uint8_t deviceInstance = 0;     // bits 0-2 instance lower, bits 3-7 instance upper
    uint8_t deviceFunction = 0;
    uint8_t deviceClass = 0;     // 7 bits used
    uint8_t systemInstance = 0;  // 4 bits used
    uint8_t industryGroup = 0;   // 3 bits used
    uint8_t arbitraryAddressCapable = 0;  // 0 or 1
};

// Writes the 8 wire bytes of the NAME into out[0..7]; each field is masked to its width and a
// non-zero arbitraryAddressCapable sets bit 7 of byte 7.
void WriteIsoName(uint8_t* out, uint32_t identityNumber, uint16_t manufacturerCode, uint8_t deviceInstance,
                  uint8_t deviceFunction, uint8_t deviceClass, uint8_t systemInstance, uint8_t industryGroup,
                  uint8_t arbitraryAddressCapable);
void WriteIsoName(uint8_t* out, const IsoName& name);

// The NAME's numeric value.
uint64_t GetIsoNameValue(uint32_t identityNumber, uint16_t manufacturerCode, uint8_t deviceInstance,
                         uint8_t deviceFunction, uint8_t deviceClass, uint8_t systemInstance, uint8_t industryGroup,
                         uint8_t arbitraryAddressCapable);
uint64_t GetIsoNameValue(const IsoName& name);

// The value of any message that carries the eight NAME fields (address claim, commanded address).
template <typename TNameFields>
uint64_t GetIsoNameValueOf(const TNameFields& fields) {
    return GetIsoNameValue(fields.identityNumber, fields.manufacturerCode, fields.deviceInstance,
                           fields.deviceFunction, fields.deviceClass, fields.systemInstance, fields.industryGroup,
                           fields.arbitraryAddressCapable ? 1 : 0);
}

// The daemon's own NAME: the identity number from the production data, the maker's manufacturer
// code, device function 130, class 25, industry group 4, arbitrary address capable. All zero when
// the production data is gone.
IsoName GetOwnIsoName(const std::weak_ptr<core::ProductionData>& productionData);

}  // namespace qel::n2k
