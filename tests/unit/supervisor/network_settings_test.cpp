/*
 * Changes and reads the network settings with scripts in place of the Wi-Fi service and the
 * network tool. A change goes through the stored file, the service or tool, and then a set of
 * messages to the context, and the tests compare all three. The restart script copies the Wi-Fi
 * file into the list of calls, so that list shows what was stored at each restart and not just at
 * the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "support/fake_admin_context.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"
#include "support/test_scripts.h"
#include "supervisor/network_settings.h"

namespace qel::supervisor {
namespace {

using test::FakeAdminContext;
using test::TempDirectory;
using test::TestScripts;

class NetworkSettingsTest : public ::testing::Test {
protected:
    NetworkSettingsTest() : _scripts(_directory.Path()) {
        // Both paths are set before the Wi-Fi script is added, because its body has the settings
        // path written into it. Each restart appends the file's lines, indented by two spaces,
        // behind the call itself; this is why the expected changes contain lines such as "
        // wifimode=...".
        _paths.wifiSettingsFile = _directory.File("wifisettings.cfg");
        _paths.ethernetSettingsFile = _directory.File("ethernetsettings.cfg");
        // The Wi-Fi service records the file it is asked to apply.
        _paths.wifiService = _scripts.Add("qel-wifi", "sed 's/^/  /' '" + _paths.wifiSettingsFile + "' >> '" +
                                                          _directory.File("calls") + "'");
        _paths.networkTool = _scripts.Add("qel-network-tool.sh");
        // The outputs end in a newline, as a command's output usually does. The addresses are
        // handed on with it, while the true/false answer is read as a word.
        _scripts.SetOutput("qel-network-tool.sh", "get_wifi_hotspot_ip", "192.168.4.1\n");
        _scripts.SetOutput("qel-network-tool.sh", "get_wifi_client_ip", "10.1.1.7\n");
        _scripts.SetOutput("qel-network-tool.sh", "get_ethernet_ip", "172.16.0.2\n");
        _scripts.SetOutput("qel-network-tool.sh", "get_xnet2_enabled", "false\n");
    }

    // Built anew for each call, so a test that replaces _runner affects the calls after it.
    NetworkSettings Settings() const { return NetworkSettings(_paths, _runner); }
    KeyValueFile::Map WifiFile() const {
        // The quoting has to match the one the file is written with. Read in another way, values
        // with a dollar sign, backslash or backtick could come back changed.
        return KeyValueFile(_paths.wifiSettingsFile, 0600, KeyValueFile::Quoting::Shell).Load();
    }
    // The calls that changed something (the queries of the current settings left out).
    std::vector<std::string> Changes() const {
        std::vector<std::string> changes;
        for (const std::string& call : _scripts.Calls()) {
            // The leading space ties the match to an argument of the tool, as in
            // "qel-network-tool.sh get_ethernet_ip", and not to part of a script's name.
            if (call.find(" get_") == std::string::npos) {
                changes.push_back(call);
            }
        }
        return changes;
    }

    TempDirectory _directory;
    TestScripts _scripts;
    NetworkSettings::Paths _paths;
    std::shared_ptr<test::RecordingRunner> _runner = std::make_shared<test::RecordingRunner>();
    test::LogCapture _log;
};

WifiSettingsRequest Hotspot() {
    WifiSettingsRequest request;
    request.wifiMode = "HOTSPOT";
    request.hotspotSsid = "Boat AP";
    request.hotspotKey = "hotspot-secret";
    // A field of the other mode, filled in to show that it does not end up in the stored file.
    request.clientSsid = "ignored";
    return request;
}

WifiSettingsRequest Client() {
    WifiSettingsRequest request;
    request.wifiMode = "CLIENT";
    request.clientSsid = "Marina";
    request.clientKey = "client-secret";
    // Stored as the text "true", next to the name and key.
    request.clientSsidHidden = true;
    return request;
}

TEST_F(NetworkSettingsTest, WifiChanges) {
    // Each row gives the request, the exit codes of the scripts and what must follow. A failed
    // restart or check of a hotspot or client leads to a second write and restart with the mode
    // DISABLED, keeping name and key. A request that is already DISABLED gets no second restart.
    const struct {
        const char* name;
        WifiSettingsRequest request;
        // The mode check runs even after a failed restart: the client row with code 2 still lists
        // check_client_mode before it is switched off.
        int restartCode;
        // Has no effect where no check belongs to the mode: MESH carries a 1 here and still
        // reports success.
        int checkCode;
        // 0x20 when the requested mode is in force, 0x21 when the restart or the check failed.
        // Switching off afterwards does not turn the failure into a success.
        uint8_t info;
        // The contents at the end, with only the keys of the requested mode. For MESH that is the
        // mode alone, although the request fills in every other field.
        KeyValueFile::Map file;
        std::vector<std::string> changes;
    } cases[] = {
        {"hotspot", Hotspot(), 0, 0, 0x20,
         {{"wifimode", "HOTSPOT"}, {"hotspotssid", "Boat AP"}, {"hotspotkey", "hotspot-secret"}},
         {"qel-wifi restart", "  hotspotkey=\"hotspot-secret\"", "  hotspotssid=\"Boat AP\"", "  wifimode=\"HOTSPOT\"",
          "qel-network-tool.sh check_hotspot_mode"}},
        {"client", Client(), 0, 0, 0x20,
         {{"wifimode", "CLIENT"}, {"clientssid", "Marina"}, {"clientkey", "client-secret"},
          {"clientssidhidden", "true"}},
         {"qel-wifi restart", "  clientkey=\"client-secret\"", "  clientssid=\"Marina\"", "  clientssidhidden=\"true\"",
          "  wifimode=\"CLIENT\"", "qel-network-tool.sh check_client_mode"}},
        {"hotspot whose check fails is switched off", Hotspot(), 0, 1, 0x21,
         {{"wifimode", "DISABLED"}, {"hotspotssid", "Boat AP"}, {"hotspotkey", "hotspot-secret"}},
         {"qel-wifi restart", "  hotspotkey=\"hotspot-secret\"", "  hotspotssid=\"Boat AP\"", "  wifimode=\"HOTSPOT\"",
          "qel-network-tool.sh check_hotspot_mode", "qel-wifi restart", "  hotspotkey=\"hotspot-secret\"",
          "  hotspotssid=\"Boat AP\"", "  wifimode=\"DISABLED\""}},
        {"client whose restart fails is switched off", Client(), 2, 0, 0x21,
         {{"wifimode", "DISABLED"}, {"clientssid", "Marina"}, {"clientkey", "client-secret"},
          {"clientssidhidden", "true"}},
         {"qel-wifi restart", "  clientkey=\"client-secret\"", "  clientssid=\"Marina\"", "  clientssidhidden=\"true\"",
          "  wifimode=\"CLIENT\"", "qel-network-tool.sh check_client_mode", "qel-wifi restart",
          "  clientkey=\"client-secret\"", "  clientssid=\"Marina\"", "  clientssidhidden=\"true\"",
          "  wifimode=\"DISABLED\""}},
        {"disabled whose restart fails is not restarted again", WifiSettingsRequest(), 1, 0, 0x21,
         {{"wifimode", "DISABLED"}}, {"qel-wifi restart", "  wifimode=\"DISABLED\""}},
        {"unknown mode is stored without a check", WifiSettingsRequest{"MESH", "a", "b", "c", "d", true}, 0, 1, 0x20,
         {{"wifimode", "MESH"}}, {"qel-wifi restart", "  wifimode=\"MESH\""}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Empties the record of calls, which the rows share; otherwise each row would also see the
        // calls of those before it.
        TempDirectory::Write(_directory.File("calls"), "");
        // An earlier client set-up, whose keys must not survive a change.
        KeyValueFile(_paths.wifiSettingsFile).Save({{"wifimode", "CLIENT"}, {"clientssid", "old"}, {"clientkey", "old"}});
        _scripts.SetExitCode("qel-wifi", "restart", each.restartCode);
        // Both checks get the same code, so the list of changes, and not the result, tells which
        // one was run.
        _scripts.SetExitCode("qel-network-tool.sh", "check_hotspot_mode", each.checkCode);
        _scripts.SetExitCode("qel-network-tool.sh", "check_client_mode", each.checkCode);
        FakeAdminContext context;

        Settings().ChangeWifi(context, each.request);

        EXPECT_EQ(WifiFile(), each.file);
        EXPECT_EQ(Changes(), each.changes);
        // The types are 0x11 for the result and 0x21 for the current settings, between two
        // messages of type 0x10. The info codes in the rows are separate numbers, even where they
        // look alike.
        ASSERT_EQ(context.Types(), (std::vector<int>{0x10, 0x11, 0x21, 0x10}));
        EXPECT_EQ(context.modes, (std::vector<SupervisorMode>{SupervisorMode::CHANGING_WIFI_SETTINGS,
                                                              SupervisorMode::DEFAULT}));
        EXPECT_FALSE(context.sent[1].broadcast);
        EXPECT_EQ(context.sent[1].message.payload["infoMessage"], each.info);
        // The settings carry the Wi-Fi name and key, and go to the requester alone. An Ethernet
        // change sends its messages to everyone.
        EXPECT_FALSE(context.sent[2].broadcast);
        // Queried again after the change and compared as a whole, so settings read before the file
        // was updated would not match.
        EXPECT_EQ(context.sent[2].message.payload, Settings().GetCurrentSettings().payload);
    }
    // From the row whose restart exits with 2: the log shows the raw status, 2 * 256 = 512, not
    // the exit code.
    EXPECT_TRUE(_log.Contains("qel-wifi return value: 512", "INFO"));
}

TEST_F(NetworkSettingsTest, WifiFileIsPrivateAndKeysAreNeverLogged) {
    FakeAdminContext context;
    Settings().ChangeWifi(context, Hotspot());
    // The second change rewrites an existing file, so the mode check below covers replacement as
    // well as creation.
    Settings().ChangeWifi(context, Client());

    struct stat status {};
    ASSERT_EQ(::stat(_paths.wifiSettingsFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Both test keys contain the word "secret", so one search covers them. The network names do
    // not contain it and may appear in the log.
    for (const std::string& line : _log.Messages()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

TEST_F(NetworkSettingsTest, HostileWifiTextsReachOnlyTheFile) {
    WifiSettingsRequest request = Client();
    // Each text would create its own marker file if a shell ever evaluated it: the name closes the
    // double quote and starts a new command, the key uses $( ) and backticks. The names of the
    // markers tell which form got through.
    request.clientSsid = "x\"; touch " + _directory.File("pwned") + "; echo \"";
    request.clientKey = "$(touch " + _directory.File("pwned2") + ")`touch " + _directory.File("pwned3") + "`";
    FakeAdminContext context;

    Settings().ChangeWifi(context, request);

    // Reading the texts back unchanged rules out that they were kept harmless by dropping or
    // replacing characters.
    EXPECT_EQ(WifiFile().at("clientssid"), request.clientSsid);
    EXPECT_EQ(WifiFile().at("clientkey"), request.clientKey);
    for (const char* name : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(TempDirectory::Exists(_directory.File(name))) << name;
    }
}

TEST_F(NetworkSettingsTest, WifiSettingsThatCannotBeStoredChangeNothing) {
    KeyValueFile(_paths.wifiSettingsFile).Save({{"wifimode", "DISABLED"}});
    WifiSettingsRequest request = Hotspot();
    // The file holds one entry per line, so a value with a line break cannot be stored. The
    // request has to fail before the service is restarted, or the service would be restarted for
    // settings that were never saved.
    request.hotspotKey = "two\nlines";
    FakeAdminContext context;

    Settings().ChangeWifi(context, request);

    EXPECT_EQ(WifiFile(), (KeyValueFile::Map{{"wifimode", "DISABLED"}}));
    EXPECT_TRUE(Changes().empty());
    ASSERT_EQ(context.OfType(0x11).size(), 1u);
    // The requester still gets an answer, the same 0x21 as for a failed restart, and the mode goes
    // back to DEFAULT.
    EXPECT_EQ(context.OfType(0x11)[0].message.payload["infoMessage"], 0x21);
    EXPECT_EQ(context.mode, SupervisorMode::DEFAULT);
}

TEST_F(NetworkSettingsTest, ChangesWhileBusyAreDropped) {
    FakeAdminContext context;
    // Any change starts from DEFAULT. The busy mode must also survive the dropped requests, since
    // it belongs to the operation still under way.
    context.mode = SupervisorMode::UPGRADING_GRAPHICS;
    Settings().ChangeWifi(context, Hotspot());
    Settings().ChangeEthernet(context, 2);
    EXPECT_TRUE(context.sent.empty());
    EXPECT_EQ(context.mode, SupervisorMode::UPGRADING_GRAPHICS);
    EXPECT_TRUE(_scripts.Calls().empty());
    // The fixture sets the path but creates no file, so its absence shows that nothing was
    // written.
    EXPECT_FALSE(TempDirectory::Exists(_paths.wifiSettingsFile));
}

TEST_F(NetworkSettingsTest, EthernetChanges) {
    // Mode 1 runs enable_xnet and mode 2 enable_dhcp; a failing tool turns 0x23 into 0x24. Mode 3
    // runs neither, so the code 4 in its row is never returned and the answer stays 0x23.
    const struct {
        uint8_t mode;
        int toolCode;
        std::vector<std::string> changes;
        uint8_t info;
    } cases[] = {
        {1, 0, {"qel-network-tool.sh enable_xnet"}, 0x23},
        {2, 0, {"qel-network-tool.sh enable_dhcp"}, 0x23},
        {2, 4, {"qel-network-tool.sh enable_dhcp"}, 0x24},
        {3, 4, {}, 0x23},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(static_cast<int>(each.mode));
        TempDirectory::Write(_directory.File("calls"), "");
        _scripts.SetExitCode("qel-network-tool.sh", "enable_xnet", each.toolCode);
        _scripts.SetExitCode("qel-network-tool.sh", "enable_dhcp", each.toolCode);
        _runner->sleeps.clear();
        FakeAdminContext context;

        Settings().ChangeEthernet(context, each.mode);

        EXPECT_EQ(Changes(), each.changes);
        // A single pause of 5000 ms is requested in each row, even for mode 3, where no tool was
        // run.
        EXPECT_EQ(_runner->sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5000)}));
        ASSERT_EQ(context.Types(), (std::vector<int>{0x10, 0x11, 0x21, 0x10}));
        EXPECT_EQ(context.modes, (std::vector<SupervisorMode>{SupervisorMode::CHANGE_ETHERNET_SETTINGS,
                                                              SupervisorMode::DEFAULT}));
        for (const auto& sent : context.sent) {
            EXPECT_TRUE(sent.broadcast);
        }
        EXPECT_EQ(context.sent[1].message.payload["infoMessage"], each.info);
    }
}

TEST_F(NetworkSettingsTest, CurrentSettings) {
    KeyValueFile(_paths.wifiSettingsFile)
        .Save({{"wifimode", "CLIENT"}, {"clientssid", "Marina"}, {"clientkey", "k"}, {"clientssidhidden", "true"}});
    // The leading blanks are skipped when the word is read, so this counts as true.
    _scripts.SetOutput("qel-network-tool.sh", "get_xnet2_enabled", "  true\n");
    // No Ethernet file exists yet, and the mode is given as "xnet2". Hotspot entries missing from
    // the file come back as empty texts. In the raw string \n is a JSON escape, so the parsed
    // addresses end in a newline.
    EXPECT_EQ(Settings().GetCurrentSettings().payload, nlohmann::json::parse(R"({
        "wifimode":"CLIENT","wifiipaddress":"10.1.1.7\n","clientssid":"Marina","clientkey":"k",
        "clientssidhidden":true,"hotspotssid":"","hotspotkey":"","xnet2enabled":true,
        "ethernetmode":"xnet2","ethernetipaddress":"172.16.0.2\n"})"));

    // A stored mode that is not known is shown as DISABLED with no address, and "TRUE" in capitals
    // counts as false.
    KeyValueFile(_paths.wifiSettingsFile).Save({{"wifimode", "MESH"}, {"clientssidhidden", "TRUE"}});
    KeyValueFile(_paths.ethernetSettingsFile).Save({{"mode", "dhcp"}});
    const nlohmann::json payload = Settings().GetCurrentSettings().payload;
    EXPECT_EQ(payload["wifimode"], "DISABLED");
    EXPECT_EQ(payload["wifiipaddress"], "(None)");
    EXPECT_EQ(payload["clientssidhidden"], false);
    EXPECT_EQ(payload["ethernetmode"], "dhcp");
    // Still true after the Ethernet mode changed to dhcp: the value comes from the tool's answer
    // set above, not from the file.
    EXPECT_EQ(payload["xnet2enabled"], true);
}

TEST_F(NetworkSettingsTest, BooleanWords) {
    // Blanks before the word and a newline after it are accepted; the word itself has to be
    // exactly "true". Other common forms such as "1", "yes" or "TRUE" are false, as is an empty
    // text.
    const struct {
        const char* text;
        bool value;
    } cases[] = {{"true\n", true}, {" \ttrue", true}, {"false\n", false}, {"1", false},
                 {"TRUE", false}, {"", false}, {"yes", false}};
    for (const auto& each : cases) {
        EXPECT_EQ(NetworkSettings::ReadBooleanWord(each.text), each.value) << each.text;
    }
}

TEST_F(NetworkSettingsTest, ModeReturnsToDefaultWhenTheSettingsCannotBeQueried) {
    _runner = std::make_shared<test::BrokenPipeRunner>();
    FakeAdminContext context;
    // Mode 3 runs no enabling command, so the exception comes from querying the settings
    // afterwards. It reaches the caller, and the mode must be restored on that path too, or later
    // changes would be dropped as busy.
    EXPECT_THROW(Settings().ChangeEthernet(context, 3), std::runtime_error);
    EXPECT_EQ(context.mode, SupervisorMode::DEFAULT);
    EXPECT_EQ(context.modes.back(), SupervisorMode::DEFAULT);
}

}  // namespace
}  // namespace qel::supervisor
