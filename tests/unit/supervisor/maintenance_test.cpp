#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/fake_admin_context.h"
#include "support/fake_qel_client.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"
#include "support/test_scripts.h"
#include "supervisor/maintenance.h"

namespace qel::supervisor {
namespace {

using test::FakeAdminContext;
using test::FakeQelClient;
using test::TempDirectory;
using test::TestScripts;

class MaintenanceTest : public ::testing::Test {
protected:
    // The stored values all differ from the reset state, so a step that is skipped leaves a
    // visible trace: the password is not empty, the Wi-Fi mode is not DISABLED, and the current
    // graphics package is not the previous one.
    MaintenanceTest() : _scripts(_directory.Path()) {
        _graphicsPaths.uploadFolder = _directory.File("upload/");
        _graphicsPaths.updateScript = _scripts.Add("updateqelgraphics.sh");
        _networkPaths.wifiSettingsFile = _directory.File("wifisettings.cfg");
        _networkPaths.ethernetSettingsFile = _directory.File("ethernetsettings.cfg");
        _networkPaths.wifiService = _scripts.Add("qel-wifi");
        _networkPaths.networkTool = _scripts.Add("qel-network-tool.sh");
        _paths.logCollector = _scripts.Add("run_qel_log_collector.sh");

        // A unit with a password, a hotspot and a custom graphics package.
        _supervisorSettings.Save({{"adminpassword", "hash"}});
        KeyValueFile(_networkPaths.wifiSettingsFile)
            .Save({{"wifimode", "HOTSPOT"}, {"hotspotssid", "Boat"}, {"hotspotkey", "secret"}});
        _context.graphicsInfo = {{"projectTitle", "Custom"}};
        _context.previousGraphicsInfo = {{"projectTitle", "Older"}};
    }

    Maintenance Tasks() const { return Maintenance(_paths, _runner, _client); }
    void FactoryReset(const NetworkSettings& network) {
        const GraphicsPackage graphics(_graphicsPaths, _runner, _client);
        // The callback only counts its calls and sends info code 0x30, which makes its place among
        // the other steps visible. It leaves the settings file alone, so an emptied adminpassword
        // there is the work of FactoryReset itself.
        Tasks().FactoryReset(_context, graphics, network, [this] {
            ++_passwordRemovals;
            _context.SendToRequester(MakeInfoMessage(0x30));
        }, _supervisorSettings);
    }
    void FactoryReset() { FactoryReset(NetworkSettings(_networkPaths, _runner)); }
    // The info codes the requester received, in order.
    std::vector<int> RequesterInfos() const {
        std::vector<int> codes;
        // 0x11 is a message type here, while the codes collected come from its payload. The same
        // number also occurs as an info code, when the graphics reset fails.
        for (const auto& sent : _context.OfType(0x11)) {
            if (!sent.broadcast) {
                codes.push_back(sent.message.payload["infoMessage"]);
            }
        }
        return codes;
    }

    // Members are initialised in the order of declaration. The directory has to stay ahead of the
    // scripts and the supervisor settings, which both take their paths from it.
    TempDirectory _directory;
    TestScripts _scripts;
    GraphicsPackage::Paths _graphicsPaths;
    NetworkSettings::Paths _networkPaths;
    Maintenance::Paths _paths;
    KeyValueFile _supervisorSettings{_directory.File("supervisorsettings.cfg")};
    std::shared_ptr<test::RecordingRunner> _runner = std::make_shared<test::RecordingRunner>();
    std::shared_ptr<FakeQelClient> _client = std::make_shared<FakeQelClient>();
    FakeAdminContext _context;
    int _passwordRemovals = 0;
    test::LogCapture _log;
};

TEST_F(MaintenanceTest, FactoryResetRestoresTheDeliveredState) {
    FactoryReset();

    // The order matters as well as the content: graphics are reset before the Wi-Fi service
    // restarts, and the current settings are queried after that. With Wi-Fi disabled, no Wi-Fi
    // address is asked for.
    EXPECT_EQ(_scripts.Calls(), (std::vector<std::string>{"updateqelgraphics.sh reset", "qel-wifi restart",
                                                          "qel-network-tool.sh get_xnet2_enabled",
                                                          "qel-network-tool.sh get_ethernet_ip"}));
    // One code for each step in turn: 0x10 for the graphics, 0x20 for the Wi-Fi, 0x30 from the
    // password callback.
    EXPECT_EQ(RequesterInfos(), (std::vector<int>{0x10, 0x20, 0x30}));
    // The whole map is compared, so a hotspot name or key left behind would fail the test.
    EXPECT_EQ(KeyValueFile(_networkPaths.wifiSettingsFile).Load(), (KeyValueFile::Map{{"wifimode", "DISABLED"}}));
    EXPECT_EQ(_passwordRemovals, 1);
    // The password key stays in the file with an empty value; it is not removed.
    EXPECT_EQ(_supervisorSettings.Load(), (KeyValueFile::Map{{"adminpassword", ""}}));
    // The package installed before the reset is kept, and every page is told.
    EXPECT_EQ(_context.previousGraphicsInfo, _context.graphicsInfo);
    const auto previous = _context.OfType(0x43);
    ASSERT_EQ(previous.size(), 1u);
    EXPECT_TRUE(previous[0].broadcast);
    EXPECT_EQ(previous[0].message.payload, (nlohmann::json{{"previousGraphicsInfo", {{"projectTitle", "Custom"}}}}));
    // The news about the previous package comes last, after the info codes of all three steps.
    EXPECT_EQ(_context.sent.back().message.type, 0x43);
    EXPECT_EQ(_context.mode, SupervisorMode::DEFAULT);
    EXPECT_TRUE(_log.Contains("User initiate a factory reset", "INFO"));
}

TEST_F(MaintenanceTest, FactoryResetOfTheSamePackageTellsNothingNew) {
    // With both packages equal there is no change to announce, yet the remaining steps still run,
    // as the password count shows.
    _context.previousGraphicsInfo = _context.graphicsInfo;
    FactoryReset();
    EXPECT_TRUE(_context.OfType(0x43).empty());
    EXPECT_EQ(_passwordRemovals, 1);
}

TEST_F(MaintenanceTest, FactoryResetStopsWhenTheGraphicsResetDoesNot) {
    const KeyValueFile::Map wifi = KeyValueFile(_networkPaths.wifiSettingsFile).Load();

    // Outside the DEFAULT mode the request is dropped without any message. That also leaves the
    // record empty for the second half, which can then expect exactly one info code.
    _context.mode = SupervisorMode::RUNNING_CONFIGURATION;
    FactoryReset();
    EXPECT_TRUE(_context.sent.empty());

    _context.mode = SupervisorMode::DEFAULT;
    // Exit code 2 from the graphics script gives info code 0x11 and ends the reset there. The
    // checks below cover both attempts: Wi-Fi file, password and previous package are as the
    // fixture left them.
    _scripts.SetExitCode("updateqelgraphics.sh", "reset", 2);
    FactoryReset();
    EXPECT_EQ(RequesterInfos(), (std::vector<int>{0x11}));

    EXPECT_EQ(KeyValueFile(_networkPaths.wifiSettingsFile).Load(), wifi);
    EXPECT_EQ(_supervisorSettings.Get("adminpassword"), "hash");
    EXPECT_EQ(_passwordRemovals, 0);
    EXPECT_EQ(_context.previousGraphicsInfo, (nlohmann::json{{"projectTitle", "Older"}}));
}

TEST_F(MaintenanceTest, FactoryResetRemovesThePasswordWhenTheWifiStepFails) {
    _scripts.SetExitCode("qel-wifi", "restart", 1);
    // Only the network part gets the failing runner. The graphics package keeps the ordinary one,
    // so its step still succeeds with 0x10 and the failure falls on the Wi-Fi step alone.
    FactoryReset(NetworkSettings(_networkPaths, std::make_shared<test::BrokenPipeRunner>()));
    EXPECT_EQ(KeyValueFile(_networkPaths.wifiSettingsFile).Get("wifimode"), "DISABLED");
    // 0x21 replaces 0x20, and 0x30 still follows: a failed Wi-Fi restart is reported but does not
    // keep the password in place.
    EXPECT_EQ(RequesterInfos(), (std::vector<int>{0x10, 0x21, 0x30}));
    EXPECT_EQ(_supervisorSettings.Get("adminpassword"), "");
    EXPECT_EQ(_context.mode, SupervisorMode::DEFAULT);
}

TEST_F(MaintenanceTest, DebugPackage) {
    // A collector that exits with 3, one ended by a signal and one that does not exist must all be
    // reported as 1. The killed case matters because such a program has no exit code of its own.
    const struct {
        const char* name;
        std::string extra;
        bool present;
        int result;
    } cases[] = {
        {"made", "", true, 0},
        {"collector fails", "exit 3", true, 1},
        {"collector killed", "kill -9 $$", true, 1},
        {"no collector", "", false, 1},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Adding the script again under the same name gives it the body of this case. The path is
        // set before Tasks() copies it into a new Maintenance.
        _paths.logCollector = each.present ? _scripts.Add("run_qel_log_collector.sh", each.extra)
                                           : _directory.File("absent.sh");
        _context.sent.clear();
        _runner->sleeps.clear();
        _log.Clear();

        Tasks().BundleDebugPackage(_context);

        ASSERT_EQ(_context.sent.size(), 1u);
        EXPECT_TRUE(_context.sent[0].broadcast);
        EXPECT_EQ(_context.sent[0].message.type, 0x73);
        EXPECT_EQ(_context.sent[0].message.payload, (nlohmann::json{{"type", each.result}}));
        // One pause of 1000 ms is requested in each case, including those where the collector
        // fails or is absent.
        EXPECT_EQ(_runner->sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1000)}));
        EXPECT_EQ(_log.Contains("Error executing run_qel_log_collector.sh.", "ERROR"), each.result == 1);
    }
}

TEST_F(MaintenanceTest, LogLevel) {
    // Levels 1 and 2 are passed on and answered with 2 and 4, while 0 and 7 both become a request
    // for level 0, answered with 6. The last row shows the narrowing to eight bits: 258 - 256 = 2,
    // so it acts as level 2.
    const struct {
        uint8_t level;
        std::string call;
        int result;
    } cases[] = {
        {0, "SetLogLevel 0", 6},
        {7, "SetLogLevel 0", 6},
        {1, "SetLogLevel 1", 2},
        {2, "SetLogLevel 2", 4},
        {static_cast<uint8_t>(258), "SetLogLevel 2", 4},
    };
    for (const auto& each : cases) {
        // Without the cast the level would be printed as a character, not as a number.
        SCOPED_TRACE(static_cast<int>(each.level));
        _context.sent.clear();
        _client->calls.clear();
        Tasks().SetLogLevel(_context, each.level);
        EXPECT_EQ(_client->calls, (std::vector<std::string>{each.call}));
        ASSERT_EQ(_context.sent.size(), 1u);
        EXPECT_TRUE(_context.sent[0].broadcast);
        EXPECT_EQ(_context.sent[0].message.payload, (nlohmann::json{{"type", each.result}}));
    }

    // Without the internal API client nothing is requested, and the page is told so.
    _client.reset();
    _context.sent.clear();
    // Tasks() now hands over a null client. Level 1 is answered with 0 instead of the 2 it gives
    // with a client, so the page can tell the two apart.
    Tasks().SetLogLevel(_context, 1);
    ASSERT_EQ(_context.sent.size(), 1u);
    EXPECT_EQ(_context.sent[0].message.payload, (nlohmann::json{{"type", 0}}));
}

}  // namespace
}  // namespace qel::supervisor
