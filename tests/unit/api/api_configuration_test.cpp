// The public API's configuration: the checksum gate, the channel types, the key checks and the
// loading of the API configuration file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "core/api/api_configuration.h"
#include "qel-api.pb.h"
#include "support/fake_json_reader.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

namespace qel::test {
namespace {

namespace api = core::api;
namespace v1 = protocol::qel::api::v1;
using nlohmann::json;

// Loads JSON settings into an ApiConfiguration and checks what it then answers. Most tests put a
// parsed document in a fake reader and reload; the last two go through the real JsonReader and a
// path. A reload drops the system checksum and the channel types, so tests that need these set
// them after loading. Reading goes from guid to master checksum to clients and stops at the first
// fault, keeping what was read before it.
class ApiConfigurationTest : public ::testing::Test {
protected:
    // The text must be well-formed, since json::parse throws otherwise; faults given here are of
    // type or range. The configuration shares this reader, so the reload sees the new document.
    void Load(const std::string& text) {
        _reader->document = json::parse(text);
        _configuration->ReloadConfiguration();
    }

    // Declared before _configuration, whose initialiser passes it on.
    std::shared_ptr<FakeJsonReader> _reader = std::make_shared<FakeJsonReader>();
    std::shared_ptr<api::ApiConfiguration> _configuration = std::make_shared<api::ApiConfiguration>(_reader);
};

// The gate compares for equality. With master and system checksum it goes 0 and 0 open, 5 and 0
// shut, 5 and 4 shut, 5 and 5 open.
TEST_F(ApiConfigurationTest, ChecksumGateOpensOnlyWhenTheSystemReportsTheMasterChecksum) {
    EXPECT_FALSE(_configuration->IsChecksumMismatch()) << "both checksums start at 0";
    Load(R"({"apiGuid": "api", "masterChecksum": 5})");
    EXPECT_TRUE(_configuration->IsChecksumMismatch());
    _configuration->SetSystemConfigurationChecksum(4);
    EXPECT_TRUE(_configuration->IsChecksumMismatch());
    _configuration->SetSystemConfigurationChecksum(5);
    EXPECT_FALSE(_configuration->IsChecksumMismatch());

    // A reload zeroes the system checksum again.
    _configuration->ReloadConfiguration();
    // The same document is read again, so the master checksum is 5 once more while the system's is
    // 0: the gate stays shut until the system reports anew.
    EXPECT_EQ(_configuration->GetSystemConfigurationChecksum(), 0u);
    EXPECT_TRUE(_configuration->IsChecksumMismatch());
}

TEST_F(ApiConfigurationTest, ChannelTypesAreForgottenByAReload) {
    struct Case {
        uint16_t channel;
        int32_t type;
        bool expected;
    };
    _configuration->SetChannelType(7, 1);
    // Channel 8 was never given a type, so it matches none.
    const Case cases[] = {{7, 1, true}, {7, 3, false}, {8, 3, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(_configuration->IsChannelOfType(c.channel, c.type), c.expected) << c.channel << "/" << c.type;
    }
    // Setting a type again replaces the earlier one.
    _configuration->SetChannelType(7, 3);
    EXPECT_EQ(_configuration->GetChannelType(7), 3);

    _configuration->ReloadConfiguration();
    // A forgotten channel has no value at all, which differs from having type 0.
    EXPECT_FALSE(_configuration->GetChannelType(7).has_value());
    EXPECT_FALSE(_configuration->IsChannelOfType(7, 3));
}

TEST_F(ApiConfigurationTest, ApiKeyIsCheckedAgainstTheSystemChecksum) {
    Load(R"({"apiGuid": "api", "masterChecksum": 5, "clients": [{"clientGuid": "key", "channels": []}]})");
    // Differs from the master checksum on purpose. The key check compares with the system's value
    // alone, so a key can be valid while the checksum gate is shut.
    _configuration->SetSystemConfigurationChecksum(9);
    struct Case {
        const char* name;
        uint32_t crc;
        const char* guid;
        const char* key;
        bool valid;
    };
    // Each refused case changes one field of the valid one, so every part of the key is shown to
    // count by itself.
    const Case cases[] = {
        {"all match", 9, "api", "key", true},
        {"master checksum instead of the system's", 5, "api", "key", false},
        {"other API", 9, "other", "key", false},
        {"unknown key", 9, "api", "nobody", false},
    };
    for (const Case& c : cases) {
        v1::ApiKeyComposition composition;
        composition.set_configurationcrc(c.crc);
        composition.set_apiguid(c.guid);
        composition.set_clientkey(c.key);
        EXPECT_EQ(_configuration->IsApiKeyValid(composition), c.valid) << c.name;
    }
}

TEST_F(ApiConfigurationTest, FileIsReadIntoClientsWithTheirChannels) {
    // Covers the lenient readings: true counts as checksum 1, identifier 65537 keeps its low 16
    // bits and becomes 1, and channels may be a list or an object.
    Load(R"({
        "apiGuid": "api-1",
        "masterChecksum": true,
        "clients": [
            {"clientGuid": "a", "channels": [
                {"channelIdentifier": 65537, "misc": "m", "minValueHint": -5, "maxValueHint": 100,
                 "displayName": [{"symbol": "nl", "description": "eerste"}, {"symbol": "en", "description": "first"},
                                 {"symbol": "nl", "description": "een"}]}]},
            {"clientGuid": "b", "channels": {"z": {"channelIdentifier": 2}, "y": {"channelIdentifier": 3}}},
            {"clientGuid": "a", "channels": [{"channelIdentifier": 4}]}
        ]})");
    EXPECT_EQ(_configuration->GetApiGuid(), "api-1");
    EXPECT_EQ(_configuration->GetConfigurationMasterChecksum(), 1u);
    // Three entries but two keys, as the key a occurs twice.
    EXPECT_EQ(_configuration->GetClients().size(), 2u);

    const api::ClientChannels* a = _configuration->GetClient("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->size(), 2u) << "a key given twice collects both lists";
    EXPECT_EQ((*a)[0].channelIdentifier, 1u);
    EXPECT_EQ((*a)[0].misc, "m");
    EXPECT_EQ((*a)[0].minValueHint, -5);
    EXPECT_EQ((*a)[0].maxValueHint, 100);
    // For a symbol given twice the last description wins, so nl ends as "een".
    EXPECT_EQ((*a)[0].displayNames, (std::map<std::string, std::string>{{"en", "first"}, {"nl", "een"}}));
    EXPECT_EQ((*a)[1].channelIdentifier, 4u);

    const api::ClientChannels* b = _configuration->GetClient("b");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->size(), 2u);
    // The JSON library keeps object members sorted by key, so y with channel 3 comes before z with
    // channel 2, against the order in the text.
    EXPECT_EQ((*b)[0].channelIdentifier, 3u) << "an object's values come in key order";
    EXPECT_EQ((*b)[1].channelIdentifier, 2u);
    EXPECT_TRUE(_configuration->IsClientKeyValid("b"));
    EXPECT_FALSE(_configuration->IsClientKeyValid("c"));
    // An unknown key gives a null pointer and not an empty list, so callers must check before
    // using it.
    EXPECT_EQ(_configuration->GetClient("c"), nullptr);
}

TEST_F(ApiConfigurationTest, FaultyFilesStopTheLoadAndKeepWhatWasRead) {
    LogCapture logs;
    // This is 2 to the power 32. Written as an integer it wraps to 0 and the load still succeeds,
    // unlike the out-of-range numbers with an exponent below, which stop it.
    Load(R"({"apiGuid": "old", "masterChecksum": 4294967296})");
    EXPECT_EQ(_configuration->GetConfigurationMasterChecksum(), 0u) << "the low 32 bits";
    EXPECT_TRUE(logs.Contains("_LoadSettings ok"));

    struct Case {
        const char* name;
        const char* text;
        const char* guid;
        size_t clients;
        size_t channelsOfA;
    };
    // The expected guid and counts show how far each load came. A client is registered before its
    // channels are read, hence 1 client with 0 channels, but a channel is added once all its
    // fields are good, so a bad hint drops the whole channel.
    const Case cases[] = {
        {"no document", "null", "old", 0, 0},
        {"guid not text", R"({"apiGuid": 5, "masterChecksum": 1})", "old", 0, 0},
        {"checksum not a number", R"({"apiGuid": "new", "masterChecksum": "1"})", "new", 0, 0},
        {"misc null after one good channel",
         R"({"apiGuid": "new", "masterChecksum": 1, "clients": [{"clientGuid": "a", "channels": [
             {"channelIdentifier": 1}, {"channelIdentifier": 2, "misc": null}]}]})",
         "new", 1, 1},
        {"client without channels", R"({"apiGuid": "new", "masterChecksum": 1, "clients": [{"clientGuid": "a"}]})",
         "new", 1, 0},
        {"clients not a list", R"({"apiGuid": "new", "masterChecksum": 1, "clients": 3})", "new", 0, 0},
        // Numbers that no 32-bit field holds, or that are not whole: never converted.
        {"checksum 1e10", R"({"apiGuid": "new", "masterChecksum": 1e10})", "new", 0, 0},
        {"checksum negative", R"({"apiGuid": "new", "masterChecksum": -1.0})", "new", 0, 0},
        {"checksum with a fraction", R"({"apiGuid": "new", "masterChecksum": 7.5})", "new", 0, 0},
        {"channel 3e9 after one good channel",
         R"({"apiGuid": "new", "masterChecksum": 1, "clients": [{"clientGuid": "a", "channels": [
             {"channelIdentifier": 1}, {"channelIdentifier": 3e9}]}]})",
         "new", 1, 1},
        {"hint beyond 32 bits",
         R"({"apiGuid": "new", "masterChecksum": 1, "clients": [{"clientGuid": "a", "channels": [
             {"channelIdentifier": 1, "maxValueHint": -1e300}]}]})",
         "new", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back a known guid, so "old" afterwards means that the load stopped before replacing
        // it.
        _configuration->SetApiGuid("old");
        // Without this, the error logged by an earlier case would satisfy the next check.
        logs.Clear();
        Load(c.text);
        EXPECT_TRUE(logs.Contains("Failed parsing Api Configuration.", "ERROR"));
        EXPECT_EQ(_configuration->GetApiGuid(), c.guid);
        EXPECT_EQ(_configuration->GetClients().size(), c.clients);
        // With no clients the lookup for a gives null, so its size may not be read.
        if (c.clients > 0) {
            EXPECT_EQ(_configuration->GetClient("a")->size(), c.channelsOfA);
        }
    }
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// Numbers with a decimal point or exponent are accepted if they are whole and fit in 32 bits. The
// checksum and the minimum hint sit exactly on the limits of their types, 4294967295 and
// -2147483648.
TEST_F(ApiConfigurationTest, WholeNumbersWrittenAsFractionsAreTakenWithinRange) {
    LogCapture logs;
    Load(R"({"apiGuid": "g", "masterChecksum": 4294967295.0, "clients": [{"clientGuid": "a", "channels": [
             {"channelIdentifier": 65537.0, "minValueHint": -2147483648.0, "maxValueHint": 1e9}]}]})");
    EXPECT_TRUE(logs.Contains("_LoadSettings ok"));
    EXPECT_EQ(_configuration->GetConfigurationMasterChecksum(), 4294967295u);
    ASSERT_EQ(_configuration->GetClient("a")->size(), 1u);
    const core::api::ClientChannel& channel = _configuration->GetClient("a")->front();
    EXPECT_EQ(channel.channelIdentifier, 1) << "the low 16 bits";
    // Written as a subtraction because 2147483648 does not fit in an int, so the plain negative
    // literal would have a wider type.
    EXPECT_EQ(channel.minValueHint, -2147483647 - 1);
    EXPECT_EQ(channel.maxValueHint, 1000000000);
}

// Uses the real reader: the failed read is logged first, then the configuration logs its own
// failure and is left without clients.
TEST(ApiConfigurationFileTest, MissingFileLeavesNoClientKeyValid) {
    LogCapture logs;
    const std::string path = "/nonexistent/qel/api-settings.json";
    core::api::ApiConfiguration configuration(std::make_shared<base::JsonReader>(path));
    configuration.ReloadConfiguration();
    EXPECT_TRUE(logs.Contains("JsonReader: Error reading file " + path, "ERROR"));
    EXPECT_TRUE(logs.Contains("Failed parsing Api Configuration.", "ERROR"));
    EXPECT_TRUE(configuration.GetClients().empty());
    // An empty key must not match just because nothing was loaded.
    EXPECT_FALSE(configuration.IsClientKeyValid(""));
    EXPECT_FALSE(configuration.IsChecksumMismatch()) << "both checksums stay 0";
}

// The graphics package's file nested far deeper than any real one (it once ended the daemon at
// every start): refused as malformed, and the load goes on as for a missing file.
TEST(ApiConfigurationFileTest, FileNestedTooDeeplyIsTreatedAsAMissingOne) {
    // The brackets balance, so the text is valid JSON and its depth is the sole reason to refuse
    // it.
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    // Puts the nesting in three places: as the client list, inside one channel's display name, and
    // as the whole document.
    const std::vector<std::string> files = {
        R"({"apiGuid": "g", "masterChecksum": 1, "clients": )" + deep + "}",
        R"({"apiGuid": "g", "masterChecksum": 1, "clients": [{"clientGuid": "a", "channels": [)"
        R"({"channelIdentifier": 1, "displayName": )" + deep + "}]}]}",
        deep,
    };
    TempDirectory dir;
    const std::string path = dir.File("api-settings.json");
    for (const std::string& text : files) {
        SCOPED_TRACE(text.substr(0, 60));
        LogCapture logs;
        TempDirectory::Write(path, text);
        // A new configuration per file, so nothing from the previous round can hide a client or
        // checksum that was wrongly loaded.
        core::api::ApiConfiguration configuration(std::make_shared<base::JsonReader>(path));
        configuration.ReloadConfiguration();
        EXPECT_TRUE(logs.Contains("JsonReader: Error parsing file " + path + " (JSON nested deeper than 64 levels).",
                                  "ERROR"));
        EXPECT_TRUE(logs.Contains("Failed parsing Api Configuration.", "ERROR"));
        EXPECT_TRUE(configuration.GetClients().empty());
        // The second file names client a ahead of the deep part. It is still unknown, because the
        // whole file is parsed before any of it is loaded.
        EXPECT_FALSE(configuration.IsClientKeyValid("a"));
        EXPECT_FALSE(configuration.IsChecksumMismatch()) << "both checksums stay 0";
    }
}

}  // namespace
}  // namespace qel::test
