// JSON from outside the daemons, written to hurt: documents nested far deeper or holding far more
// elements than any real one, numbers beyond every range. The
// bounded parse refuses them without building them; the readers built on it log and carry on.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_input.h"
#include "base/json_reader.h"
#include "base/product_info.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

namespace qel::base {
namespace {

using nlohmann::json;
using qel::test::TempDirectory;

// `depth` arrays inside one another, the innermost holding `inner`.
std::string NestedArrays(size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// `depth` objects inside one another under the key "a".
std::string NestedObjects(size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) {
        text += "{\"a\":";
    }
    text += "1";
    return text + std::string(depth, '}');
}

TEST(HostileJsonTest, NestingIsBoundedAtParseTime) {
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    const size_t limit = JsonBounds::kDefaultMaxDepth;
    const std::vector<Case> cases = {
        {"arrays at the limit", NestedArrays(limit, "1"), true},
        {"objects at the limit", NestedObjects(limit), true},
        {"arrays one past the limit", NestedArrays(limit + 1), false},
        {"objects one past the limit", NestedObjects(limit + 1), false},
        // The frame that ended the supervisor: 100 KB of 50,000 nested arrays.
        {"50,000 arrays", NestedArrays(50000), false},
        {"arrays never closed", std::string(1000000, '['), false},
        {"objects in arrays", "[" + NestedObjects(limit) + "]", false},
        {"deep member after shallow ones", R"({"x":[1,2],"y":)" + NestedArrays(limit) + "}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            const json document = ParseJson(c.text);
            EXPECT_EQ(document.dump(), c.text);
            EXPECT_TRUE(TryParseJson(c.text).has_value());
        } else {
            EXPECT_THROW(ParseJson(c.text), JsonBoundsError);
            std::string reason;
            EXPECT_FALSE(TryParseJson(c.text, {}, &reason).has_value());
            EXPECT_EQ(reason, "JSON nested deeper than 64 levels");
        }
    }
}

TEST(HostileJsonTest, ElementCountIsBoundedWhenAsked) {
    struct Case {
        std::string text;
        size_t maxElements;
        bool accepted;
        size_t maxContainers = 0;
    };
    const std::vector<Case> cases = {
        {"[1,2,3]", 4, true},         // the array and its three numbers
        {"[1,2,3]", 3, false},
        {R"({"a":1,"b":2})", 5, true},  // the object, two keys, two values
        {R"({"a":1,"b":2})", 4, false},
        {"[{},{},{},{}]", 5, true},
        {"[{},{},{},{},{}]", 5, false},
        {"\"" + std::string(100000, 'x') + "\"", 1, true},  // one long text is one element
        {"[\"" + std::string(100000, 'y') + "\"]", 2, true},
        // Arrays and objects bounded on their own.
        {"[{},[],{}]", 0, true, 4},
        {"[{},[],{},[]]", 0, false, 4},
        {R"({"a":[1,2,3],"b":{}})", 0, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40) + " / " + std::to_string(c.maxElements));
        const JsonBounds bounds{JsonBounds::kDefaultMaxDepth, c.maxElements, c.maxContainers};
        std::string reason;
        EXPECT_EQ(TryParseJson(c.text, bounds, &reason).has_value(), c.accepted) << reason;
        if (!c.accepted) {
            EXPECT_EQ(reason, c.maxContainers == 0
                                  ? "JSON document of more than " + std::to_string(c.maxElements) + " elements"
                                  : "JSON document of more than " + std::to_string(c.maxContainers) +
                                        " arrays and objects");
        }
    }
}

TEST(HostileJsonTest, SyntaxErrorsAndNumbersBeyondADoubleThrowTheLibrarysErrors) {
    EXPECT_THROW(ParseJson("1e309"), json::out_of_range);
    EXPECT_THROW(ParseJson(R"({"messagetype":3,"password":-1e400})"), json::out_of_range);
    EXPECT_THROW(ParseJson("{} x"), json::parse_error);
    EXPECT_THROW(ParseJson(""), json::parse_error);
    EXPECT_FALSE(TryParseJson("1e309").has_value());
    EXPECT_EQ(ParseJson("1e308").get<double>(), 1e308);
}

TEST(HostileJsonTest, IntegersAreTakenFromFloatsOnlyWhenWholeAndInRange) {
    struct Case {
        std::string text;
        std::optional<uint32_t> asUnsigned;
        std::optional<int32_t> asSigned;
    };
    const std::vector<Case> cases = {
        {"1e10", std::nullopt, std::nullopt},  // masterChecksum, arvSa
        {"3e9", 3000000000u, std::nullopt},    // channelIdentifier
        {"4294967295.0", 4294967295u, std::nullopt},
        {"4294967296.0", std::nullopt, std::nullopt},
        {"2147483647.0", 2147483647u, 2147483647},
        {"-2147483648.0", std::nullopt, std::numeric_limits<int32_t>::min()},
        {"-2147483649.0", std::nullopt, std::nullopt},
        {"-0.0", 0u, 0},
        {"-1.0", std::nullopt, -1},
        {"1.5", std::nullopt, std::nullopt},
        {"1e308", std::nullopt, std::nullopt},
        {"-1e308", std::nullopt, std::nullopt},
        {"5e-324", std::nullopt, std::nullopt},
        // JSON integers keep their low bits, as the library's conversion does.
        {"-1", 4294967295u, -1},
        {"4294967301", 5u, 5},
        {"18446744073709551615", 4294967295u, -1},
        {"true", std::nullopt, std::nullopt},
        {"\"7\"", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"[7]", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const json value = json::parse(c.text);
        EXPECT_EQ(JsonToInteger<uint32_t>(value), c.asUnsigned);
        EXPECT_EQ(JsonToInteger<int32_t>(value), c.asSigned);
    }
    EXPECT_EQ(JsonToInteger<uint8_t>(json(true), true), std::optional<uint8_t>(1));
    EXPECT_EQ(JsonToInteger<uint64_t>(json(18446744073709551616.0)), std::nullopt);
    EXPECT_EQ(JsonToInteger<int64_t>(json(-9223372036854775808.0)), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(JsonToInteger<int64_t>(json(9223372036854775808.0)), std::nullopt);
}

class HostileJsonFileTest : public ::testing::Test {
protected:
    TempDirectory _dir;
    qel::test::LogCapture _log;
};

TEST_F(HostileJsonFileTest, JsonReaderRefusesAFileBeyondTheBoundsAsMalformed) {
    struct Case {
        std::string contents;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {R"({"apiGuid":"g","clients":)" + NestedArrays(50000) + "}", "JSON nested deeper than 64 levels"},
        {R"({"masterChecksum":1e309})", "number overflow"},
    };
    const std::string file = _dir.File("api-settings.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        _log.Clear();
        TempDirectory::Write(file, c.contents);
        EXPECT_TRUE(JsonReader(file).GetJson().is_null());
        const std::vector<std::string> errors = _log.Messages("ERROR");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("JsonReader: Error parsing file " + file + " (", 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
    }
}

TEST_F(HostileJsonFileTest, ProductInfoFileBeyondTheBoundsKeepsTheDefaults) {
    const std::string file = _dir.File("qel-device-info.json");
    TempDirectory::Write(file, R"({"name":"Deep","x":)" + NestedArrays(100000) + "}");
    const ProductInfo info = GetProductInfo(file);
    EXPECT_EQ(info.name, ProductInfo().name);
    EXPECT_TRUE(_log.Contains("Error parsing product info file (qel-device-info.json).", "ERROR"));
}

}  // namespace
}  // namespace qel::base
