// GetProductInfo: the device-information file's values, its defaults, and what a missing, malformed
// or wrongly typed file leaves.
#include "base/product_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_directory.h"

namespace qel::base {
namespace {

using qel::test::TempDirectory;

class ProductInfoTest : public ::testing::Test {
protected:
    ProductInfo ReadWith(const std::optional<std::string>& contents) {
        std::filesystem::remove(_file);
        if (contents) {
            TempDirectory::Write(_file, *contents);
        }
        return GetProductInfo(_file);
    }

    TempDirectory _dir;
    std::string _file = _dir.File("qel-device-info.json");
    qel::test::LogCapture _log;
};

void ExpectDefaults(const ProductInfo& info) {
    EXPECT_EQ(info.name, "Generic unknown QEL device");
    EXPECT_EQ(info.productVersion, kDefaultProductVersion);
    EXPECT_EQ(info.nmeaManufacturersProductCode, kDefaultNmeaProductCode);
    EXPECT_FALSE(info.featureWifi);
    EXPECT_FALSE(info.featureUsb);
    EXPECT_FALSE(info.featureFirmwareUpload);
    EXPECT_FALSE(info.hasOstrelIds);
    EXPECT_FALSE(info.featureXnet);
    EXPECT_EQ(info.loadEquivalenceNumber, 0);
}

TEST_F(ProductInfoTest, MissingFileGivesTheDefaultsSilently) {
    ExpectDefaults(ReadWith(std::nullopt));
    EXPECT_TRUE(_log.Messages("ERROR").empty());
    EXPECT_EQ(_log.Messages("INFO"),
              std::vector<std::string>{std::string("Product info set. Model name:Generic unknown QEL device") +
                                       "Product version: " + kDefaultProductVersion +
                                       "NmeaManufacturersProductCode: " + std::to_string(kDefaultNmeaProductCode) +
                                       "  Usb: 0  Wifi: 0  Firmware upload: 0  Has Ostrel ids: 0"
                                       "  Load Equivalence Number: 0  Has XNET: 0"});
}

TEST_F(ProductInfoTest, ReadsEveryKey) {
    const ProductInfo info = ReadWith(R"({
        "name": "QEL Touch 7", "product_version": "2.1", "nmea_manufacturers_product_code": 1234,
        "feature_wifi": true, "feature_usb": false, "feature_firmware_upload": true,
        "has_ostrel_ids": true, "feature_xnet": true, "load_equivalence_number": 3 })");
    EXPECT_EQ(info.name, "QEL Touch 7");
    EXPECT_EQ(info.productVersion, "2.1");
    EXPECT_EQ(info.nmeaManufacturersProductCode, 1234);
    EXPECT_TRUE(info.featureWifi);
    EXPECT_FALSE(info.featureUsb);
    EXPECT_TRUE(info.featureFirmwareUpload);
    EXPECT_TRUE(info.hasOstrelIds);
    EXPECT_TRUE(info.featureXnet);
    EXPECT_EQ(info.loadEquivalenceNumber, 3);
    EXPECT_TRUE(_log.Messages("ERROR").empty());
    EXPECT_EQ(_log.Messages("INFO"),
              std::vector<std::string>{"Product info set. Model name:QEL Touch 7Product version: 2.1"
                                       "NmeaManufacturersProductCode: 1234  Usb: 0  Wifi: 1  Firmware upload: 1"
                                       "  Has Ostrel ids: 1  Load Equivalence Number: 3  Has XNET: 1"});
}

TEST_F(ProductInfoTest, UnusableFileKeepsTheDefaults) {
    const std::string syntaxError = "Error parsing product info file (qel-device-info.json).";
    const std::string notAnObject = "Product info file (qel-device-info.json) does not hold a JSON object; defaults kept.";
    struct Case {
        const char* name;
        std::string contents;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {"empty object", "{}", {}},
        {"only unknown keys", R"({"colour":"blue"})", {}},
        {"empty file", "", {syntaxError}},
        {"syntax error", R"({"name": "QEL Touch 7",)", {syntaxError}},
        {"array", R"([{"name":"QEL Touch 7"}])", {notAnObject}},
        {"number", "42", {notAnObject}},
        {"null", "null", {notAnObject}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _log.Clear();
        ExpectDefaults(ReadWith(c.contents));
        EXPECT_EQ(_log.Messages("ERROR"), c.errors);
        EXPECT_EQ(_log.Messages("INFO").size(), 1u);
    }
}

TEST_F(ProductInfoTest, WronglyTypedValueKeepsItsDefaultAndTheOtherKeysAreRead) {
    const ProductInfo info = ReadWith(R"({
        "name": 7, "product_version": "2.1", "nmea_manufacturers_product_code": "1234",
        "feature_usb": 1, "feature_wifi": true, "has_ostrel_ids": "true",
        "load_equivalence_number": [3], "feature_xnet": null, "feature_firmware_upload": {} })");
    EXPECT_EQ(info.name, "Generic unknown QEL device");
    EXPECT_EQ(info.productVersion, "2.1");
    EXPECT_EQ(info.nmeaManufacturersProductCode, kDefaultNmeaProductCode);
    EXPECT_FALSE(info.featureUsb);
    EXPECT_TRUE(info.featureWifi);
    EXPECT_FALSE(info.hasOstrelIds);
    EXPECT_EQ(info.loadEquivalenceNumber, 0);
    EXPECT_FALSE(info.featureXnet);
    EXPECT_FALSE(info.featureFirmwareUpload);
    EXPECT_EQ(_log.Count("Product info file (qel-device-info.json): \"", "ERROR"), 7u);
    EXPECT_EQ(_log.Count("\"feature_usb\" holds a number of the wrong type; its default is kept.", "ERROR"), 1u);
}

TEST_F(ProductInfoTest, NumbersKeepTheirLowBits) {
    struct Case {
        const char* json;
        uint16_t productCode;
        uint8_t loadEquivalence;
    };
    const std::vector<Case> cases = {
        {R"({"load_equivalence_number": 300, "nmea_manufacturers_product_code": 70000})", 4464, 44},
        {R"({"load_equivalence_number": -1, "nmea_manufacturers_product_code": -2})", 65534, 255},
        {R"({"load_equivalence_number": 2.9, "nmea_manufacturers_product_code": 65535})", 65535, 2},
        {R"({"load_equivalence_number": 1e300})", kDefaultNmeaProductCode, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const ProductInfo info = ReadWith(std::string(c.json));
        EXPECT_EQ(info.nmeaManufacturersProductCode, c.productCode);
        EXPECT_EQ(info.loadEquivalenceNumber, c.loadEquivalence);
    }
}

}  // namespace
}  // namespace qel::base
