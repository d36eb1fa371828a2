/*
 * Builds the product record by starting from the defaults and overwriting single members from a
 * JSON file. GetProductInfo passes the default record to ReadFile, which parses the whole document
 * before it gives the Read helpers one key and one target at a time. A helper leaves its target
 * untouched when the key is absent or the value has another type, so one bad entry does not affect
 * the others.
 */
#include "base/product_info.h"

#include <easylogging++.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/json_input.h"

namespace qel::base {
namespace {

void LogWrongType(const char* key, const nlohmann::json& value) {
    LOG(ERROR) << "Product info file (qel-device-info.json): \"" << key << "\" holds a " << value.type_name()
               << " of the wrong type; its default is kept.";
}

void ReadString(const nlohmann::json& document, const char* key, std::string& target) {
    const auto it = document.find(key);
    if (it == document.end()) {
        return;
    }
    if (!it->is_string()) {
        LogWrongType(key, *it);
        return;
    }
    target = it->get<std::string>();
}

void ReadBool(const nlohmann::json& document, const char* key, bool& target) {
    const auto it = document.find(key);
    if (it == document.end()) {
        return;
    }
    if (!it->is_boolean()) {
        LogWrongType(key, *it);
        return;
    }
    target = it->get<bool>();
}

// A JSON number as a 64-bit integer (a fraction is dropped); nothing when it is not a number or
// lies outside the 64-bit range.
std::optional<uint64_t> ToInteger(const nlohmann::json& value) {
    // This test comes first because is_number_integer is also true for unsigned values, and one
    // above the int64_t maximum would not survive get<int64_t>.
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>();
    }
    if (value.is_number_integer()) {
        // A negative value wraps modulo 2^64, so -1 has all bits set and ReadNumber stores it as
        // 65535 in a 16-bit member.
        return static_cast<uint64_t>(value.get<int64_t>());
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The bounds lie just inside the int64_t range (2^63 is about 9.22e18), because casting a
        // double outside it is undefined; 2.9 passes and becomes 2.
        if (std::isfinite(number) && number >= -9.2e18 && number <= 9.2e18) {
            return static_cast<uint64_t>(static_cast<int64_t>(number));
        }
    }
    return std::nullopt;
}

// Numbers keep their low bits, as a cast to the member's width does.
template <typename T>
void ReadNumber(const nlohmann::json& document, const char* key, T& target) {
    const auto it = document.find(key);
    if (it == document.end()) {
        return;
    }
    const std::optional<uint64_t> number = ToInteger(*it);
    if (!number) {
        LogWrongType(key, *it);
        return;
    }
    // For example, 65537 becomes 1 in a uint16_t member and 300 becomes 44 in a uint8_t one.
    target = static_cast<T>(*number);
}

void ReadFile(const std::string& path, ProductInfo& info) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        return;
    }
    nlohmann::json document;
    try {
        document = ParseJson(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    } catch (const std::exception&) {
        LOG(ERROR) << "Error parsing product info file (qel-device-info.json).";
        return;
    }
    // On an array or a plain value find() just returns end(), so without this test the defaults
    // would be kept with no log line.
    if (!document.is_object()) {
        LOG(ERROR) << "Product info file (qel-device-info.json) does not hold a JSON object; defaults kept.";
        return;
    }
    ReadString(document, "name", info.name);
    ReadString(document, "product_version", info.productVersion);
    ReadNumber(document, "nmea_manufacturers_product_code", info.nmeaManufacturersProductCode);
    ReadBool(document, "feature_usb", info.featureUsb);
    ReadBool(document, "feature_wifi", info.featureWifi);
    ReadBool(document, "feature_firmware_upload", info.featureFirmwareUpload);
    ReadBool(document, "has_ostrel_ids", info.hasOstrelIds);
    ReadNumber(document, "load_equivalence_number", info.loadEquivalenceNumber);
    ReadBool(document, "feature_xnet", info.featureXnet);
}

}  // namespace

ProductInfo GetProductInfo(const std::string& deviceInfoFile) {
    ProductInfo info;
    try {
        ReadFile(deviceInfoFile, info);
    } catch (const std::exception& e) {
        LOG(ERROR) << "Error reading product info file (qel-device-info.json): " << e.what();
        // The exception may come after some members were set; the reset keeps defaults and file
        // values from being mixed.
        info = ProductInfo();
    }
    // The uint8_t member is widened to unsigned because a stream would print it as a character.
    LOG(INFO) << "Product info set. Model name:" << info.name << "Product version: " << info.productVersion
              << "NmeaManufacturersProductCode: " << info.nmeaManufacturersProductCode
              << "  Usb: " << static_cast<unsigned>(info.featureUsb)
              << "  Wifi: " << static_cast<unsigned>(info.featureWifi)
              << "  Firmware upload: " << static_cast<unsigned>(info.featureFirmwareUpload)
              << "  Has Ostrel ids: " << static_cast<unsigned>(info.hasOstrelIds)
              << "  Load Equivalence Number: " << static_cast<unsigned>(info.loadEquivalenceNumber)
              << "  Has XNET: " << static_cast<unsigned>(info.featureXnet);
    return info;
}

}  // namespace qel::base
