// Administration frames written to hurt, from a page that has not logged in: nesting deep enough
// to exhaust the stack in the copies made for the debug log line, numbers beyond a double, frames
// of many megabytes of empty objects. Each is refused with the malformed-frame line and the page can
// still log in; and numbers beyond a field's range never reach the unit's configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "supervisor/key_value_file.h"
#include "supervisor/password_hash.h"
#include "supervisor/ws/ws_raw_message.h"
#include "supervisor_fixture.h"

namespace qel::supervisor {
namespace {

using nlohmann::json;

struct HostileFrame {
    std::string name;
    std::string text;
    std::string reason;  // part of the one error line
};

// `count` empty objects in an array, with a log-in key in front so the frame looks like one.
std::string EmptyObjects(size_t count) {
    std::string text = R"({"messagetype":3,"password":[{})";
    text.reserve(text.size() + 3 * count + 2);
    for (size_t i = 1; i < count; ++i) {
        text += ",{}";
    }
    return text + "]}";
}

std::vector<HostileFrame> HostileFrames() {
    return {
        // The frame that ended the daemon: 100 KB of 50,000 nested arrays.
        {"50,000 nested arrays", std::string(50000, '[') + std::string(50000, ']'),
         "Dropping a text frame of 100000 bytes: a text message has at most 65536"},
        {"32,000 nested arrays under a password",
         R"({"messagetype":3,"username":"pelto","password":)" + std::string(32000, '[') + std::string(32000, ']') + "}",
         "JSON nested deeper than 64 levels"},
        {"65 nested objects", [] {
             std::string text;
             for (int i = 0; i < 65; ++i) {
                 text += R"({"a":)";
             }
             return text + "1" + std::string(65, '}');
         }(),
         "JSON nested deeper than 64 levels"},
        {"number beyond a double", R"({"messagetype":3,"username":"pelto","password":1e309})", "number overflow"},
        {"messagetype beyond a double", R"({"messagetype":-1e309})", "number overflow"},
        // The protocol's largest frame, 16 MiB of empty objects.
        {"16 MiB of empty objects", EmptyObjects((16u << 20) / 3 - 20), "a text message has at most 65536"},
        {"empty objects within the size", EmptyObjects(5000), "JSON document of more than 4096 elements"},
    };
}

TEST(HostileAdminFrameTest, ParseFrameTextRefusesEachWithOneErrorLine) {
    for (const HostileFrame& frame : HostileFrames()) {
        SCOPED_TRACE(frame.name);
        ::qel::test::LogCapture log;
        EXPECT_FALSE(ws::ParseFrameText(frame.text).has_value());
        const std::vector<std::string> errors = log.Messages("ERROR");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("Dropping a text frame", 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find(frame.reason), std::string::npos) << errors[0];
    }
    // A log-in frame of ordinary size still parses.
    EXPECT_TRUE(ws::ParseFrameText(R"({"messagetype":3,"username":"pelto","password":"pw"})").has_value());
}

using HostileAdminPageTest = SupervisorFixture;

TEST_F(HostileAdminPageTest, APageNotLoggedInIsRefusedAndCanStillLogIn) {
    KeyValueFile(SettingsFile()).Set("adminpassword", PasswordHash::Create("pw", 1000));
    Page page = Connect();
    Take(page);
    // The capture turns debug logging on: the masked copy for the log line is made for every
    // frame that parses.
    // The first refusal is written at once, the others are counted in a later line (any page may
    // send such frames at will).
    bool first = true;
    for (const HostileFrame& frame : HostileFrames()) {
        SCOPED_TRACE(frame.name);
        _log.Clear();
        _server->Receive(page, frame.text);
        EXPECT_TRUE(Take(page).empty());
        EXPECT_EQ(_log.Contains(frame.reason, "ERROR"), first);
        first = false;
        EXPECT_TRUE(_log.Contains("Incoming TEXT: <" + std::to_string(frame.text.size()) + " bytes>", "DEBUG"));
        EXPECT_TRUE(page->IsOpen());
    }
    Send(page, {{"messagetype", 3}, {"username", "pelto"}, {"password", "pw"}});
    bool loggedIn = false;
    for (const json& reply : Take(page)) {
        loggedIn = loggedIn || (reply.value("messageType", -1) == 2 && reply.value("isAuthenticated", false));
    }
    EXPECT_TRUE(loggedIn);
}

TEST_F(HostileAdminPageTest, UnsetMasterWithANumberBeyondItsFieldIsRefused) {
    Page page = Connect();  // no password: logged in
    Take(page);
    for (const json& arvSa : {json(1e10), json(-1.0), json(0.5)}) {
        SCOPED_TRACE(arvSa.dump());
        _log.Clear();
        Send(page, {{"messagetype", 0x93},
                    {"unitInfo",
                     {{"arvSa", arvSa},
                      {"masterEngaged", true},
                      {"globalInformation", {{"serialNumber", 1}, {"productCode", 2}}}}}});
        EXPECT_TRUE(_log.Contains("Error executing command", "ERROR"));
        EXPECT_TRUE(Take(page).empty()) << "no transfer started: no mode change";
    }
}

}  // namespace
}  // namespace qel::supervisor
