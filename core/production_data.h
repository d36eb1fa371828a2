// The unit's production values (serial number, codes, date, hardware variants), kept in a JSON file
// that the production line fills over the bus, and the identity number of the unit's ISO NAME.
#pragma once

#include <cstdint>
#include <string>

#include "base/product_info.h"

namespace qel::core {

inline constexpr const char* kProductionDataFilePath = "/var/lib/qel/productiondata/serialNumber.json";
inline constexpr const char* kOstrelUnitIdFilePath = "/ostrel/etc/unit.id";
inline constexpr const char* kOstrelProductIniFilePath = "/etc/ostrel/cfg/20_product.ini";

// Lives on the loop thread only. The bus command that receives new production parameters writes the
// public values and calls SaveProductionData; the link layer and the web side read them.
class ProductionData {
public:
    // Keeps a reference to the product information, which must outlive this object. When the
    // product information says the unit carries the maker's ids, reads the unit id file and the
    // product INI file at once.
    explicit ProductionData(const base::ProductInfo& productInfo,
                            std::string productionDataFile = kProductionDataFilePath,
                            std::string unitIdFile = kOstrelUnitIdFilePath,
                            std::string productIniFile = kOstrelProductIniFilePath);

    ProductionData(const ProductionData&) = delete;
    ProductionData& operator=(const ProductionData&) = delete;

    // Loads the production data file (or its ".new"/".old" copy). A missing or unparsable file is
    // replaced by the template, which is then read. A value that cannot be read is logged and
    // keeps its previous value, as do all values after it.
    void ReadProductionDataFromNonVolatileMemory();

    // Writes the twelve production values; the unit id and the image product code are not stored.
    // Returns false when the file could not be replaced (the cause is logged). Throws
    // std::filesystem::filesystem_error when the directory cannot be created.
    bool SaveProductionData();

    // The identity number of the ISO NAME (the NAME keeps its low 21 bits): on units with the
    // maker's ids the low 17 bits of the unit id and, above them, the low 4 bits of the image
    // product code; elsewhere the serial number.
    uint32_t GetIsoIdentityNumber() const;


    // Production values, stored in the file under the keys named beside them.
    uint32_t serialNumber = 0;      // "serialNr" ("serialNumber" in old files)
    uint32_t productCode = 0;       // "productCode"
    uint32_t productVersion = 0;    // "productVersion"
    uint32_t securityCode = 0;      // "securityCode" (secret: never logged)
    uint32_t pukCode = 0;           // "pukCode" (secret: never logged)
    uint32_t productionDate = 0;    // "productionDate", YYYYMMDD as a decimal number
    uint32_t batchNumber = 0;       // "batchNr"
    uint32_t laminateVersion = 0;   // "laminateVer"
    uint32_t componentVersion = 0;  // "componentVer"
    uint32_t channelArmament = 0;   // "channelArnament"
    uint32_t numberOfChannels = 0;  // "nrOfChannels"
    uint32_t unitArmament = 0;      // "unitArnament"

    // Read from the operating-system image on units with the maker's ids; 0 otherwise. Not stored.
    uint32_t unitId = 0;
    uint32_t imageProductCode = 0;

private:
    void _ReadOstrelIds();
    bool _CreateProductionDataTemplate();
    bool _ReadFile(std::string& text) const;
    bool _WriteFile(const std::string& text) const;

    const base::ProductInfo& _productInfo;
    std::string _productionDataFile;
    std::string _unitIdFile;
    std::string _productIniFile;
};

}  // namespace qel::core
