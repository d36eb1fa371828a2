#include "core/production_data.h"

#include <INIReader.h>
#include <easylogging++.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "base/json_input.h"
#include "base/logger_configurator.h"
#include "base/safe_file_reader.h"
#include "base/safe_file_writer.h"

namespace qel::core {
namespace {

// The keys of the production data file, shared by the reader, the writer and the template.
const std::string kSerialNrKey = "serialNr";
const std::string kSerialNumberKey = "serialNumber";  // read from old files only, never written
const std::string kProductCodeKey = "productCode";
const std::string kProductVersionKey = "productVersion";
const std::string kSecurityCodeKey = "securityCode";
const std::string kPukCodeKey = "pukCode";
const std::string kProductionDateKey = "productionDate";
const std::string kBatchNrKey = "batchNr";
const std::string kLaminateVerKey = "laminateVer";
const std::string kComponentVerKey = "componentVer";
const std::string kChannelArmamentKey = "channelArnament";
const std::string kNrOfChannelsKey = "nrOfChannels";
const std::string kUnitArmamentKey = "unitArnament";

const char* const kTemplateProductionDate = "20180601";
const char* const kTemplateProductCode = "200";

const char* const kMaskedValue = "****";

// The production data hold the unit's security and PUK codes: only the owner may read them.
constexpr mode_t kFileMode = S_IRUSR | S_IWUSR;

// A decimal text as std::stoul reads it (leading white space, stops at the first non-digit), limited
// to what a 32-bit value holds. A negative text, which strtoul would silently wrap, and a value above
// 32 bits, which would be truncated, are rejected like any other unreadable text.
uint32_t ParseDecimal(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\n\v\f\r");
    if (first != std::string::npos && text[first] == '-') {
        throw std::invalid_argument("stoul");
    }
    const unsigned long value = std::stoul(text, nullptr, 10);
    if (value > std::numeric_limits<uint32_t>::max()) {
        throw std::out_of_range("stoul");
    }
    return static_cast<uint32_t>(value);
}

// An integer of the INI file as INIReader::GetInteger reads it (decimal, 0x hexadecimal or 0 octal;
// the number at the start of the text; `fallback` when there is none), in 64 bits: GetInteger's
// long has only 32 on a 32-bit target, where a larger value would come back as LONG_MAX.
long long IniInteger(const INIReader& reader, const std::string& section, const std::string& name,
                     long long fallback) {
    const std::string text = reader.Get(section, name, "");
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 0);
    return end > text.c_str() ? value : fallback;
}

uint32_t ValueOf(const nlohmann::json& document, const std::string& key) {
    return ParseDecimal(document.at(key).get<std::string>());
}

// Trace output of the document as read, with the secrets replaced; the document itself is untouched.
void TraceDocument(const nlohmann::json& document) {
    if (!LoggerConfigurator::IsLevelEnabled(el::Level::Trace)) {
        return;
    }
    nlohmann::json shown = document;
    if (shown.is_object()) {
        for (const std::string& key : {kSecurityCodeKey, kPukCodeKey}) {
            if (shown.contains(key)) {
                shown[key] = kMaskedValue;
            }
        }
    }
    LOG(TRACE) << "Production data read: " << shown.dump();
    if (document.is_object() && document.contains(kSerialNrKey)) {
        LOG(TRACE) << "Production data serialNr: " << document.at(kSerialNrKey).dump();
    }
}

// Stores each value right after converting it, so that a failure keeps what was read before it.
void TakeValues(const nlohmann::json& document, ProductionData& data) {
    try {
        data.serialNumber = ValueOf(document, document.contains(kSerialNrKey) ? kSerialNrKey : kSerialNumberKey);
        data.productionDate = ValueOf(document, kProductionDateKey);
        data.productCode = ValueOf(document, kProductCodeKey);
        data.productVersion = ValueOf(document, kProductVersionKey);
        data.securityCode = ValueOf(document, kSecurityCodeKey);
        data.pukCode = ValueOf(document, kPukCodeKey);
        data.batchNumber = ValueOf(document, kBatchNrKey);
        data.laminateVersion = ValueOf(document, kLaminateVerKey);
        data.componentVersion = ValueOf(document, kComponentVerKey);
        data.channelArmament = ValueOf(document, kChannelArmamentKey);
        data.numberOfChannels = ValueOf(document, kNrOfChannelsKey);
        data.unitArmament = ValueOf(document, kUnitArmamentKey);
    } catch (const std::exception& e) {
        LOG(ERROR) << "JSON parser failure reading production data: " << e.what();
    }
}

// Creates "<file>.new" owner-only right before the writer opens it; the writer's truncating open
// keeps that mode, and the final rename carries it to the file.
bool CreateOwnerOnlyCopy(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        return false;
    }
    const bool modeSet = ::fchmod(fd, kFileMode) == 0;
    return ::close(fd) == 0 && modeSet;
}

}  // namespace

ProductionData::ProductionData(const base::ProductInfo& productInfo, std::string productionDataFile,
                               std::string unitIdFile, std::string productIniFile)
    : _productInfo(productInfo),
      _productionDataFile(std::move(productionDataFile)),
      _unitIdFile(std::move(unitIdFile)),
      _productIniFile(std::move(productIniFile)) {
    if (_productInfo.hasOstrelIds) {
        _ReadOstrelIds();
    }
}

void ProductionData::_ReadOstrelIds() {
    try {
        // A file that cannot be opened gives an empty line, which the conversion rejects.
        std::ifstream in(_unitIdFile);
        std::string line;
        std::getline(in, line);
        unitId = ParseDecimal(line);
        LOG(INFO) << "Ostrel unit id read:" << unitId;
    } catch (const std::exception& e) {
        LOG(ERROR) << "Error reading Ostrel unit id: " << e.what();
    }

    try {
        const INIReader reader(_productIniFile);
        if (reader.ParseError() == -1) {
            LOG(ERROR) << "Can't load " << _productIniFile << " for reading product code.";
            return;
        }
        // A syntax error on some line still leaves the lines that parsed.
        const long long value = IniInteger(reader, "prd", "product_number", 0);
        if (value < 0 || static_cast<unsigned long long>(value) > std::numeric_limits<uint32_t>::max()) {
            throw std::out_of_range("product_number " + std::to_string(value) + " out of range");
        }
        imageProductCode = static_cast<uint32_t>(value);
        LOG(INFO) << "Ostrel product code read:" << imageProductCode;
    } catch (const std::exception& e) {
        LOG(ERROR) << "Error reading Ostrel product code: " << e.what();
    }
}

bool ProductionData::_ReadFile(std::string& text) const {
    base::SafeFileReader reader(_productionDataFile);
    if (!reader.Read()) {
        return false;
    }
    text = reader.GetText();
    return true;
}

bool ProductionData::_WriteFile(const std::string& text) const {
    const std::filesystem::path directory = std::filesystem::path(_productionDataFile).parent_path();
    if (!directory.empty()) {
        std::filesystem::create_directories(directory);
    }

    const std::string newCopy = _productionDataFile + ".new";
    mode_t finalMode = kFileMode;
    base::SafeFileWriter writer(_productionDataFile, text);
    writer.SetStepHook([&](base::SaveStep step) {
        if (step == base::SaveStep::OpenNew) {
            // Runs after any recovery of an interrupted save, so the file seen here is the one
            // being replaced: its mode may be narrower than owner read and write, never wider.
            struct stat info {};
            if (::stat(_productionDataFile.c_str(), &info) == 0) {
                finalMode = info.st_mode & kFileMode;
            }
            return CreateOwnerOnlyCopy(newCopy) ? base::StepOutcome::Proceed : base::StepOutcome::Fail;
        }
        if (step == base::SaveStep::Close && finalMode != kFileMode) {
            // The copy is still open for writing, so narrowing it now does not stop the save.
            return ::chmod(newCopy.c_str(), finalMode) == 0 ? base::StepOutcome::Proceed : base::StepOutcome::Fail;
        }
        return base::StepOutcome::Proceed;
    });
    return writer.Save();
}

bool ProductionData::_CreateProductionDataTemplate() {
    nlohmann::json document = nlohmann::json::object();
    document[kSerialNrKey] = std::to_string(unitId);
    document[kProductionDateKey] = kTemplateProductionDate;
    document[kProductCodeKey] = kTemplateProductCode;
    document[kProductVersionKey] = _productInfo.productVersion;
    for (const std::string& key : {kSecurityCodeKey, kPukCodeKey, kBatchNrKey, kLaminateVerKey, kComponentVerKey,
                                   kChannelArmamentKey, kNrOfChannelsKey, kUnitArmamentKey}) {
        document[key] = "0";
    }
    return _WriteFile(document.dump());
}

void ProductionData::ReadProductionDataFromNonVolatileMemory() {
    std::string text;
    if (!_ReadFile(text)) {
        LOG(ERROR) << "Error! No Production Serial Number Found! Operate in limited (production) mode. ";
        if (!_CreateProductionDataTemplate() || !_ReadFile(text)) {
            LOG(ERROR) << "Failed opening newly created production file.";
            return;
        }
    }

    std::optional<nlohmann::json> document = base::TryParseJson(text);
    if (!document) {
        LOG(ERROR) << "Failed parsing production file. Creating new template.";
        if (!_CreateProductionDataTemplate() || !_ReadFile(text)) {
            LOG(ERROR) << "Failed opening newly created production file.";
            return;
        }
        document = base::TryParseJson(text);
        if (!document) {
            LOG(ERROR) << "Failed parsing newly created production file.";
            return;
        }
    }

    TraceDocument(*document);
    TakeValues(*document, *this);
}

bool ProductionData::SaveProductionData() {
    nlohmann::json document = nlohmann::json::object();
    const std::pair<const std::string&, uint32_t> values[] = {
        {kSerialNrKey, serialNumber},         {kProductCodeKey, productCode},
        {kProductVersionKey, productVersion}, {kSecurityCodeKey, securityCode},
        {kPukCodeKey, pukCode},               {kProductionDateKey, productionDate},
        {kBatchNrKey, batchNumber},           {kLaminateVerKey, laminateVersion},
        {kComponentVerKey, componentVersion}, {kChannelArmamentKey, channelArmament},
        {kNrOfChannelsKey, numberOfChannels}, {kUnitArmamentKey, unitArmament},
    };
    for (const auto& [key, value] : values) {
        document[key] = std::to_string(value);
    }
    return _WriteFile(document.dump());
}

uint32_t ProductionData::GetIsoIdentityNumber() const {
    if (_productInfo.hasOstrelIds) {
        return (unitId & 0x1FFFFU) | ((imageProductCode & 0xFU) << 17);
    }
    return serialNumber;
}

}  // namespace qel::core
