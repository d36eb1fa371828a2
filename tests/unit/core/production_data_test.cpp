// ProductionData: the production data file (template, save and re-read, unreadable values), the
// unit id and product INI files, the ISO identity number, the file's mode and the masking of the
// secret codes in the trace log.
#include "core/production_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_directory.h"

namespace qel::core {
namespace {

using qel::test::TempDirectory;

constexpr const char* kMissingLine = "Error! No Production Serial Number Found! Operate in limited (production) mode. ";
constexpr const char* kMalformedLine = "Failed parsing production file. Creating new template.";
constexpr const char* kTemplateFailedLine = "Failed opening newly created production file.";
constexpr const char* kValueFailurePrefix = "JSON parser failure reading production data: ";

// The template of a unit whose product version is "3" and whose unit id is the given text.
std::string TemplateText(const std::string& serialNr) {
    return R"({"batchNr":"0","channelArnament":"0","componentVer":"0","laminateVer":"0","nrOfChannels":"0",)"
           R"("productCode":"200","productVersion":"3","productionDate":"20180601","pukCode":"0",)"
           R"("securityCode":"0","serialNr":")" +
           serialNr + R"(","unitArnament":"0"})";
}

// A complete production file; `serial` is the whole serial member, so that cases can change its key.
std::string ProductionFile(const std::string& serial, const std::string& productCode = R"("7")") {
    return "{" + serial + R"(,"productionDate":"20240115","productCode":)" + productCode +
           R"(,"productVersion":"5","securityCode":"31415926","pukCode":"27182818","batchNr":"11",)"
           R"("laminateVer":"12","componentVer":"13","channelArnament":"14","nrOfChannels":"15",)"
           R"("unitArnament":"16"})";
}

std::vector<uint32_t> Values(const ProductionData& data) {
    return {data.serialNumber,    data.productionDate,  data.productCode,     data.productVersion,
            data.securityCode,    data.pukCode,         data.batchNumber,     data.laminateVersion,
            data.componentVersion, data.channelArmament, data.numberOfChannels, data.unitArmament};
}

void SetAll(ProductionData& data, uint32_t value) {
    data.serialNumber = data.productionDate = data.productCode = data.productVersion = value;
    data.securityCode = data.pukCode = data.batchNumber = data.laminateVersion = value;
    data.componentVersion = data.channelArmament = data.numberOfChannels = data.unitArmament = value;
}

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class ProductionDataTest : public ::testing::Test {
protected:
    ProductionDataTest() { _info.productVersion = "3"; }

    std::unique_ptr<ProductionData> Make() {
        return std::make_unique<ProductionData>(_info, _file, _unitIdFile, _iniFile);
    }

    void WriteFile(const std::string& contents) {
        std::filesystem::create_directories(_dir.File("productiondata"));
        TempDirectory::Write(_file, contents);
    }

    std::optional<std::string> FileText() const { return TempDirectory::Read(_file); }

    bool LogsAny(const std::string& needle) const {
        for (const std::string& message : _log.Messages()) {
            if (message.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    TempDirectory _dir;
    // A directory the production data create themselves.
    std::string _file = _dir.File("productiondata/serialNumber.json");
    std::string _unitIdFile = _dir.File("unit.id");
    std::string _iniFile = _dir.File("20_product.ini");
    base::ProductInfo _info;
    qel::test::LogCapture _log;
};

// ---- The production data file ----

TEST_F(ProductionDataTest, UnusableFileIsReplacedByTheTemplateWhichIsThenUsed) {
    struct Case {
        const char* name;
        std::optional<std::string> file, newCopy, oldCopy;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, std::nullopt, std::nullopt, kMissingLine},
        {"empty in all three copies", "", "", "", kMissingLine},
        {"not JSON", R"({"serialNr": "5",)", std::nullopt, std::nullopt, kMalformedLine},
        {"binary garbage", std::string("\x00\xff\x10", 3), std::nullopt, std::nullopt, kMalformedLine},
        // Nesting that would exhaust the stack when the document is copied or destroyed.
        {"nested 50,000 deep", R"({"serialNr":"5","x":)" + std::string(50000, '[') + std::string(50000, ']') + "}",
         std::nullopt, std::nullopt, kMalformedLine},
        {"number beyond a double", R"({"serialNr":"5","x":1e309})", std::nullopt, std::nullopt, kMalformedLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(_dir.File("productiondata"));
        if (c.file) WriteFile(*c.file);
        if (c.newCopy) TempDirectory::Write(_file + ".new", *c.newCopy);
        if (c.oldCopy) TempDirectory::Write(_file + ".old", *c.oldCopy);
        _log.Clear();

        auto data = Make();
        data->ReadProductionDataFromNonVolatileMemory();

        EXPECT_EQ(FileText(), TemplateText("0"));
        EXPECT_EQ(Values(*data), (std::vector<uint32_t>{0, 20180601, 200, 3, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(_log.Messages("ERROR").back(), c.line);
        EXPECT_FALSE(_log.Contains(kTemplateFailedLine));
        EXPECT_FALSE(_log.Contains(kValueFailurePrefix));
    }
}

TEST_F(ProductionDataTest, TemplateThatCannotBeWrittenLeavesTheValues) {
    // A directory where the writer's ".new" copy belongs makes every save fail.
    std::filesystem::create_directories(_file + ".new/blocked");
    auto data = Make();
    SetAll(*data, 77);

    data->ReadProductionDataFromNonVolatileMemory();

    EXPECT_EQ(Values(*data), std::vector<uint32_t>(12, 77));
    EXPECT_TRUE(_log.Contains(kMissingLine, "ERROR"));
    EXPECT_TRUE(_log.Contains(kTemplateFailedLine, "ERROR"));
    EXPECT_FALSE(TempDirectory::Exists(_file));
}

TEST_F(ProductionDataTest, DirectoryThatCannotBeCreatedIsLeftToTheCaller) {
    TempDirectory::Write(_dir.File("productiondata"), "a file in the way");
    auto data = Make();
    EXPECT_THROW(data->ReadProductionDataFromNonVolatileMemory(), std::filesystem::filesystem_error);
    EXPECT_THROW(data->SaveProductionData(), std::filesystem::filesystem_error);
}

TEST_F(ProductionDataTest, ReadsEveryValueAndFallsBackToTheOldSerialKey) {
    struct Case {
        const char* name;
        std::string serial;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"serialNr", R"("serialNr":"4000000000")", 4000000000U},
        {"serialNumber of older files", R"("serialNumber":"42")", 42},
        {"serialNr wins over serialNumber", R"("serialNumber":"42","serialNr":"43")", 43},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(ProductionFile(c.serial));
        _log.Clear();
        auto data = Make();
        data->ReadProductionDataFromNonVolatileMemory();
        EXPECT_EQ(Values(*data), (std::vector<uint32_t>{c.expected, 20240115, 7, 5, 31415926, 27182818, 11, 12, 13,
                                                        14, 15, 16}));
        EXPECT_TRUE(_log.Messages("ERROR").empty());
        EXPECT_EQ(FileText(), ProductionFile(c.serial));  // a good file is not rewritten
    }
}

// A value that cannot be read stops the read there: the values before it are taken, the rest keep
// what they held, and the file stays as it is.
TEST_F(ProductionDataTest, UnreadableValueStopsTheReadWithoutRewritingTheFile) {
    struct Case {
        const char* name;
        std::string file;
        size_t valuesTaken;  // in reading order: serial number, production date, product code, ...
        std::string errorText;  // the text after the prefix; empty when only the prefix is checked
    };
    const std::string serial = R"("serialNr":"9")";
    const std::vector<Case> cases = {
        {"product code as a number", ProductionFile(serial, "200"), 2, ""},
        {"product code as null", ProductionFile(serial, "null"), 2, ""},
        {"product code without digits", ProductionFile(serial, R"("abc")"), 2, "stoul"},
        {"product code above 32 bits", ProductionFile(serial, R"("4294967296")"), 2, "stoul"},
        {"negative product code", ProductionFile(serial, R"(" -1")"), 2, "stoul"},
        {"product code missing", R"({"serialNr":"9","productionDate":"20240115"})", 2, ""},
        {"no serial under either key", R"({"productionDate":"20240115"})", 0, ""},
        {"top level is an array", R"([{"serialNr":"9"}])", 0, ""},
        {"top level is a string", R"("serialNr")", 0, ""},
    };
    const std::vector<uint32_t> fileValues = {9, 20240115, 7, 5, 31415926, 27182818, 11, 12, 13, 14, 15, 16};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(c.file);
        _log.Clear();
        auto data = Make();
        SetAll(*data, 77);

        data->ReadProductionDataFromNonVolatileMemory();

        std::vector<uint32_t> expected(12, 77);
        std::copy(fileValues.begin(), fileValues.begin() + static_cast<long>(c.valuesTaken), expected.begin());
        EXPECT_EQ(Values(*data), expected);
        const std::vector<std::string> errors = _log.Messages("ERROR");
        ASSERT_EQ(errors.size(), 1U);
        EXPECT_EQ(errors[0].rfind(kValueFailurePrefix, 0), 0U) << errors[0];
        if (!c.errorText.empty()) {
            EXPECT_EQ(errors[0], kValueFailurePrefix + c.errorText);
        }
        EXPECT_EQ(FileText(), c.file);
    }
}

TEST_F(ProductionDataTest, ValueTextIsReadUpToItsFirstNonDigit) {
    WriteFile(ProductionFile(R"("serialNr":" 12abc")", R"("0200")"));
    auto data = Make();
    data->ReadProductionDataFromNonVolatileMemory();
    EXPECT_EQ(data->serialNumber, 12U);
    EXPECT_EQ(data->productCode, 200U);  // decimal, not octal
    EXPECT_EQ(data->unitArmament, 16U);
    EXPECT_TRUE(_log.Messages("ERROR").empty());
}

TEST_F(ProductionDataTest, SavedValuesSurviveAReRead) {
    WriteFile(ProductionFile(R"("serialNumber":"42")"));
    auto data = Make();
    data->ReadProductionDataFromNonVolatileMemory();
    const std::vector<uint32_t> values = {4294967295U, 20240229, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    data->serialNumber = values[0];
    data->productionDate = values[1];
    data->productCode = values[2];
    data->productVersion = values[3];
    data->securityCode = values[4];
    data->pukCode = values[5];
    data->batchNumber = values[6];
    data->laminateVersion = values[7];
    data->componentVersion = values[8];
    data->channelArmament = values[9];
    data->numberOfChannels = values[10];
    data->unitArmament = values[11];
    data->unitId = 99;

    ASSERT_TRUE(data->SaveProductionData());

    // Compact, keys in byte order, twelve string members, no "serialNumber" and no unit id.
    EXPECT_EQ(FileText(),
              R"({"batchNr":"5","channelArnament":"8","componentVer":"7","laminateVer":"6","nrOfChannels":"9",)"
              R"("productCode":"1","productVersion":"2","productionDate":"20240229","pukCode":"4",)"
              R"("securityCode":"3","serialNr":"4294967295","unitArnament":"10"})");
    EXPECT_FALSE(TempDirectory::Exists(_file + ".new"));
    EXPECT_FALSE(TempDirectory::Exists(_file + ".old"));

    auto reread = Make();
    reread->ReadProductionDataFromNonVolatileMemory();
    EXPECT_EQ(Values(*reread), values);
    EXPECT_TRUE(_log.Messages("ERROR").empty());
}

// Clears the process's umask while it lives, so that a test sees the modes the code itself sets.
class NoUmask {
public:
    NoUmask() : _saved(::umask(0)) {}
    ~NoUmask() { ::umask(_saved); }
    NoUmask(const NoUmask&) = delete;
    NoUmask& operator=(const NoUmask&) = delete;

private:
    mode_t _saved;
};

TEST_F(ProductionDataTest, FileIsOwnerOnlyAndAnExistingModeIsNeverWidened) {
    const NoUmask noUmask;
    struct Case {
        const char* name;
        std::optional<mode_t> existing;
        mode_t expected;
    };
    const std::vector<Case> cases = {
        {"new file", std::nullopt, 0600},
        {"world-readable file is narrowed", 0644, 0600},
        {"owner-only file", 0600, 0600},
        {"read-only file stays read-only", 0400, 0400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(_dir.File("productiondata"));
        auto data = Make();
        if (c.existing) {
            WriteFile(ProductionFile(R"("serialNr":"1")"));
            ASSERT_EQ(::chmod(_file.c_str(), *c.existing), 0);
            // A stale world-readable ".new" must not lend its mode to the new file either.
            TempDirectory::Write(_file + ".new", "stale");
            ASSERT_EQ(::chmod((_file + ".new").c_str(), 0666), 0);
            data->serialNumber = 5;
            if (::geteuid() != 0 && (*c.existing & S_IWUSR) == 0) {
                continue;  // only root may replace a file its owner cannot write
            }
            ASSERT_TRUE(data->SaveProductionData());
        } else {
            data->ReadProductionDataFromNonVolatileMemory();  // writes the template
        }
        ASSERT_TRUE(FileText().has_value());
        EXPECT_EQ(ModeOf(_file), c.expected);
    }
}

// ---- The unit id and the product INI file ----

TEST_F(ProductionDataTest, UnitIdFileIsReadFromItsFirstLine) {
    _info.hasOstrelIds = true;
    TempDirectory::Write(_iniFile, "[prd]\nproduct_number=1\n");
    struct Case {
        const char* name;
        std::optional<std::string> contents;
        uint32_t expected;
        bool error;
    };
    const std::vector<Case> cases = {
        {"plain line", "123456\n", 123456, false},
        {"no line feed", "7", 7, false},
        {"leading space and trailing text", "  42 units\n", 42, false},
        {"only the first line counts", "1\n2\n", 1, false},
        {"largest 32-bit value", "4294967295", 4294967295U, false},
        {"missing file", std::nullopt, 0, true},
        {"empty file", "", 0, true},
        {"no digits", "unit\n", 0, true},
        {"digits on the second line only", "\n5\n", 0, true},
        {"above 32 bits", "4294967296\n", 0, true},
        {"negative", "-5\n", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(_unitIdFile);
        if (c.contents) TempDirectory::Write(_unitIdFile, *c.contents);
        _log.Clear();

        auto data = Make();

        EXPECT_EQ(data->unitId, c.expected);
        EXPECT_EQ(data->imageProductCode, 1U);  // read whatever became of the unit id
        if (c.error) {
            EXPECT_EQ(_log.Messages("ERROR"), std::vector<std::string>{"Error reading Ostrel unit id: stoul"});
            EXPECT_FALSE(_log.Contains("Ostrel unit id read:"));
        } else {
            EXPECT_TRUE(_log.Messages("ERROR").empty());
            EXPECT_TRUE(_log.Contains("Ostrel unit id read:" + std::to_string(c.expected), "INFO"));
        }
    }
}

TEST_F(ProductionDataTest, ProductIniFileGivesTheImageProductCode) {
    _info.hasOstrelIds = true;
    TempDirectory::Write(_unitIdFile, "1\n");
    struct Case {
        const char* name;
        std::optional<std::string> contents;
        uint32_t expected;
        std::string error;  // the one error line expected, or empty
    };
    const std::vector<Case> cases = {
        {"decimal", "[prd]\nproduct_number=7\n", 7, ""},
        {"hexadecimal", "[prd]\nproduct_number = 0x1A\n", 26, ""},
        {"other sections around it", "[x]\nproduct_number=3\n[prd]\nname=a\nproduct_number=9\n", 9, ""},
        {"syntax error elsewhere", "[prd]\nthis line is broken\nproduct_number=12\n", 12, ""},
        {"key missing", "[prd]\nname=a\n", 0, ""},
        {"no digits", "[prd]\nproduct_number=abc\n", 0, ""},
        {"missing file", std::nullopt, 0, "Can't load " + _iniFile + " for reading product code."},
        {"negative", "[prd]\nproduct_number=-3\n", 0, "Error reading Ostrel product code: "},
        {"largest 32-bit value", "[prd]\nproduct_number=4294967295\n", 4294967295u, ""},
        {"largest 32-bit value in hexadecimal", "[prd]\nproduct_number=0xFFFFFFFF\n", 4294967295u, ""},
        {"above 32 bits", "[prd]\nproduct_number=4294967296\n", 0, "Error reading Ostrel product code: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(_iniFile);
        if (c.contents) TempDirectory::Write(_iniFile, *c.contents);
        _log.Clear();

        auto data = Make();

        EXPECT_EQ(data->imageProductCode, c.expected);
        EXPECT_EQ(data->unitId, 1U);
        const std::vector<std::string> errors = _log.Messages("ERROR");
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty());
            EXPECT_TRUE(_log.Contains("Ostrel product code read:" + std::to_string(c.expected), "INFO"));
        } else {
            ASSERT_EQ(errors.size(), 1U);
            EXPECT_EQ(errors[0].rfind(c.error, 0), 0U) << errors[0];
            EXPECT_FALSE(_log.Contains("Ostrel product code read:"));
        }
    }
}

TEST_F(ProductionDataTest, ImageFilesAreIgnoredWithoutTheMakersIds) {
    TempDirectory::Write(_unitIdFile, "123456\n");
    TempDirectory::Write(_iniFile, "[prd]\nproduct_number=7\n");
    auto data = Make();
    data->ReadProductionDataFromNonVolatileMemory();

    EXPECT_EQ(data->unitId, 0U);
    EXPECT_EQ(data->imageProductCode, 0U);
    EXPECT_FALSE(LogsAny("Ostrel"));
    EXPECT_EQ(FileText(), TemplateText("0"));
}

TEST_F(ProductionDataTest, TemplateOfAUnitWithTheMakersIdsCarriesTheUnitIdAsSerial) {
    _info.hasOstrelIds = true;
    TempDirectory::Write(_unitIdFile, "123456\n");
    TempDirectory::Write(_iniFile, "[prd]\nproduct_number=7\n");
    auto data = Make();
    data->ReadProductionDataFromNonVolatileMemory();

    EXPECT_EQ(FileText(), TemplateText("123456"));
    EXPECT_EQ(data->serialNumber, 123456U);
    EXPECT_EQ(data->GetIsoIdentityNumber(), 1040960U);
}

// ---- The ISO identity number ----

TEST_F(ProductionDataTest, IsoIdentityNumber) {
    struct Case {
        const char* name;
        bool hasOstrelIds;
        std::string unitId;
        std::string productNumber;
        std::string serial;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"unit id and product code", true, "123456", "7", "555", (7U << 17) | 123456U},
        {"bit 17 of the unit id is dropped", true, "131073", "0", "555", 1},
        {"only 4 bits of the product code", true, "0", "0x1F", "555", 0xFU << 17},
        {"largest values give 21 bits", true, "4294967295", "4294967295", "555", 0x1FFFFF},
        {"unit id unreadable counts as 0", true, "none", "3", "555", 3U << 17},
        {"serial number without the maker's ids", false, "123456", "7", "555", 555},
        {"all 32 bits of the serial number", false, "1", "1", "4294967295", 4294967295U},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _info.hasOstrelIds = c.hasOstrelIds;
        TempDirectory::Write(_unitIdFile, c.unitId + "\n");
        TempDirectory::Write(_iniFile, "[prd]\nproduct_number=" + c.productNumber + "\n");
        WriteFile(ProductionFile(R"("serialNr":")" + c.serial + R"(")"));

        auto data = Make();
        data->ReadProductionDataFromNonVolatileMemory();

        EXPECT_EQ(data->GetIsoIdentityNumber(), c.expected);
    }
}

// ---- Secrets in the log ----

TEST_F(ProductionDataTest, TraceLogMasksTheSecurityAndPukCodes) {
    WriteFile(ProductionFile(R"("serialNr":"9")"));
    auto data = Make();
    data->ReadProductionDataFromNonVolatileMemory();
    data->securityCode = 11223344;
    data->pukCode = 55667788;
    ASSERT_TRUE(data->SaveProductionData());
    Make()->ReadProductionDataFromNonVolatileMemory();

    for (const char* secret : {"31415926", "27182818", "11223344", "55667788"}) {
        EXPECT_FALSE(LogsAny(secret)) << secret;
    }
    // The rest of the document is still traced, with the secrets' places marked.
    const std::vector<std::string> trace = _log.Messages("TRACE");
    ASSERT_FALSE(trace.empty());
    EXPECT_NE(trace[0].find(R"("securityCode":"****")"), std::string::npos) << trace[0];
    EXPECT_NE(trace[0].find(R"("pukCode":"****")"), std::string::npos) << trace[0];
    EXPECT_NE(trace[0].find(R"("batchNr":"11")"), std::string::npos) << trace[0];
    EXPECT_TRUE(_log.Contains(R"("9")", "TRACE"));
    // Masking the log leaves the values themselves alone.
    EXPECT_EQ(data->securityCode, 11223344U);
}

}  // namespace
}  // namespace qel::core
