#include "n2k/iso_name.h"

#include "core/production_data.h"

namespace qel::n2k {

void WriteIsoName(uint8_t* out, uint32_t identityNumber, uint16_t manufacturerCode, uint8_t deviceInstance,
                  uint8_t deviceFunction, uint8_t deviceClass, uint8_t systemInstance, uint8_t industryGroup,
                  uint8_t arbitraryAddressCapable) {
    const uint64_t value = GetIsoNameValue(identityNumber, manufacturerCode, deviceInstance, deviceFunction,
                                           deviceClass, systemInstance, industryGroup, arbitraryAddressCapable);
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void WriteIsoName(uint8_t* out, const IsoName& name) {
    WriteIsoName(out, name.identityNumber, name.manufacturerCode, name.deviceInstance, name.deviceFunction,
                 name.deviceClass, name.systemInstance, name.industryGroup, name.arbitraryAddressCapable);
}

uint64_t GetIsoNameValue(uint32_t identityNumber, uint16_t manufacturerCode, uint8_t deviceInstance,
                         uint8_t deviceFunction, uint8_t deviceClass, uint8_t systemInstance, uint8_t industryGroup,
                         uint8_t arbitraryAddressCapable) {
    return static_cast<uint64_t>(identityNumber & 0x1FFFFFU) |
           static_cast<uint64_t>(manufacturerCode & 0x7FFU) << 21 |
           static_cast<uint64_t>(deviceInstance) << 32 |
           static_cast<uint64_t>(deviceFunction) << 40 |
           static_cast<uint64_t>(deviceClass & 0x7FU) << 49 |
           static_cast<uint64_t>(systemInstance & 0x0FU) << 56 |
           static_cast<uint64_t>(industryGroup & 0x07U) << 60 |
           static_cast<uint64_t>(arbitraryAddressCapable != 0 ? 1U : 0U) << 63;
}

uint64_t GetIsoNameValue(const IsoName& name) {
    return GetIsoNameValue(name.identityNumber, name.manufacturerCode, name.deviceInstance, name.deviceFunction,
                           name.deviceClass, name.systemInstance, name.industryGroup, name.arbitraryAddressCapable);
}

IsoName GetOwnIsoName(const std::weak_ptr<core::ProductionData>& productionData) {
    IsoName name;
    const std::shared_ptr<core::ProductionData> data = productionData.lock();
    if (!data) {
        return name;
    }
    name.identityNumber = data->GetIsoIdentityNumber() & 0x1FFFFFU;
    name.manufacturerCode = QEL_NMEA_MANUFACTURER_CODE & 0x7FF;
    name.deviceInstance = 0;
    name.deviceFunction = kOwnDeviceFunction;
    name.deviceClass = kOwnDeviceClass;
    name.systemInstance = 0;
    name.industryGroup = kOwnIndustryGroup;
    name.arbitraryAddressCapable = 1;
    return name;
}

}  // namespace qel::n2k
