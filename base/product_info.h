// The unit's hardware variant, as the operating-system image's device-information file describes it.
#pragma once

#include <cstdint>
#include <string>

// Defaults of a unit whose image carries no device-information file; a build may set its own.
#ifndef QEL_DEFAULT_PRODUCT_VERSION
#define QEL_DEFAULT_PRODUCT_VERSION "1"
#endif
#ifndef QEL_DEFAULT_NMEA_PRODUCT_CODE
#define QEL_DEFAULT_NMEA_PRODUCT_CODE 0
#endif

namespace qel::base {

inline constexpr const char* kDeviceInfoFilePath = "/etc/ostrel/arvelo/qel-device-info.json";
inline constexpr const char* kDefaultProductName = "Generic unknown QEL device";
inline constexpr const char* kDefaultProductVersion = QEL_DEFAULT_PRODUCT_VERSION;
inline constexpr uint16_t kDefaultNmeaProductCode = QEL_DEFAULT_NMEA_PRODUCT_CODE;

struct ProductInfo {
    std::string name = kDefaultProductName;               // model name, the NMEA 2000 model id
    std::string productVersion = kDefaultProductVersion;  // the product's version text
    uint16_t nmeaManufacturersProductCode = kDefaultNmeaProductCode;
    bool featureWifi = false;
    bool featureUsb = false;
    bool featureFirmwareUpload = false;
    bool hasOstrelIds = false;  // the unit carries the maker's unit id and product INI files
    bool featureXnet = false;
    uint8_t loadEquivalenceNumber = 0;  // NMEA 2000 load equivalency, in units of 50 mA
};

// Reads the device-information file. A missing file keeps the defaults silently; a file that is not
// a JSON object is logged and keeps the defaults; a key whose value has the wrong type is logged and
// keeps its own default. Logs the resulting record at info level. Never throws.
ProductInfo GetProductInfo(const std::string& deviceInfoFile = kDeviceInfoFilePath);

}  // namespace qel::base
