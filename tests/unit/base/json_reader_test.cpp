// JsonReader: the parsed document, or null and one error line for a file that cannot be read or parsed.
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_directory.h"

namespace qel::base {
namespace {

using qel::test::TempDirectory;

// The reader is judged by its return value and by the lines caught at ERROR level, since a null
// result alone does not tell a failure from a file holding null.
class JsonReaderTest : public ::testing::Test {
protected:
    TempDirectory _dir;
    // Declared after _dir because members are initialized in declaration order and this
    // initializer calls _dir.File.
    std::string _file = _dir.File("signal-info.json");
    qel::test::LogCapture _log;
};

TEST_F(JsonReaderTest, ReturnsTheDocumentAndReadsTheFileAgainAtEveryCall) {
    TempDirectory::Write(_file, R"({"signals":[{"id":1,"name":"Bilge pump"}],"version":"1.6.0"})");
    const std::shared_ptr<IJsonReader> reader = std::make_shared<JsonReader>(_file);

    const nlohmann::json first = reader->GetJson();
    EXPECT_EQ(first.at("signals").at(0).at("name"), "Bilge pump");
    EXPECT_EQ(first.at("version"), "1.6.0");

    // The same reader object is asked again after the file changed, so a result kept from the
    // first call would fail here. The array also shows that the root need not be an object.
    TempDirectory::Write(_file, "[1,2,3]");
    EXPECT_EQ(reader->GetJson(), nlohmann::json::array({1, 2, 3}));
    EXPECT_TRUE(_log.Messages("ERROR").empty());
}

TEST_F(JsonReaderTest, UnreadableOrMalformedFileGivesNullAndOneErrorLine) {
    const std::string parsePrefix = "JsonReader: Error parsing file " + _file + " (";
    struct Case {
        const char* name;
        std::optional<std::string> contents;  // nothing: no file
        std::string logStart;                 // the start of the one error line expected
    };
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, "JsonReader: Error reading file " + _file + "."},
        {"empty file", std::string(), parsePrefix},
        {"cut short", std::string(R"({"signals":[{"id":1)"), parsePrefix},
        {"trailing garbage", std::string("{} x"), parsePrefix},
        {"not JSON at all", std::string("\x01\xff\xfe"), parsePrefix},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _log.Clear();
        // Makes every row independent of the file the row before it left behind; removing a file
        // that does not exist is no error.
        std::filesystem::remove(_file);
        if (c.contents) {
            TempDirectory::Write(_file, *c.contents);
        }
        JsonReader reader(_file);
        EXPECT_TRUE(reader.GetJson().is_null());
        const std::vector<std::string> errors = _log.Messages("ERROR");
        ASSERT_EQ(errors.size(), 1u);
        // rfind with start position 0 can match only at the very beginning, so this is a prefix
        // test.
        EXPECT_EQ(errors[0].rfind(c.logStart, 0), 0u) << errors[0];
        if (c.contents) {
            // The text between the parentheses is left open, and only the closing characters are
            // pinned.
            EXPECT_EQ(errors[0].substr(errors[0].size() - 2), ").");
        } else {
            EXPECT_EQ(errors[0], c.logStart);
        }
    }
}

// Null is a valid document here, and the empty error log is what sets it apart from the failures
// above.
TEST_F(JsonReaderTest, LiteralNullIsReadWithoutError) {
    TempDirectory::Write(_file, " null \n");
    EXPECT_TRUE(JsonReader(_file).GetJson().is_null());
    EXPECT_TRUE(_log.Messages("ERROR").empty());
}

}  // namespace
}  // namespace qel::base
