// The administration server over a fake transport: the start-up messages of a new page, the log-in
// gate on every other frame, broadcasts and the network settings' restriction to logged-in pages,
// mode changes, frames that are malformed or have no command, and the client list.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "supervisor/key_value_file.h"
#include "supervisor/password_hash.h"
#include "supervisor/ws/current_wifi_settings_message.h"
#include "support/loop_runner.h"
#include "supervisor_fixture.h"

namespace qel::supervisor {
namespace {

using nlohmann::json;
using ::qel::test::TempDirectory;
using WebsocketTest = SupervisorFixture;

TEST_F(WebsocketTest, NewPageIsToldTheUnitsState) {
    TempDirectory::Write(Path(kGraphicsProjectInfoFile), R"({"projectTitle":"Yacht","exportGuid":"g"})");
    TempDirectory::Write(Path(kPreviousGraphicsProjectInfoFile), R"({"projectTitle":"Old")");

    Page page = Connect();
    const std::vector<json> frames = Take(page);
    EXPECT_EQ(Types(frames), (std::vector<int>{1, 2, 16, 64, 67, 33, 80, 96, 112}));
    EXPECT_EQ(frames[0], json::parse(R"({"hasFirmwareUpdate":false,"hasUsb":false,"hasWifi":false,"hasXnet":false,
                                         "messageType":1})"));
    EXPECT_EQ(frames[1], Authenticated(true));
    EXPECT_EQ(frames[2], json::parse(R"({"messageType":16,"mode":0})"));
    EXPECT_EQ(frames[3]["graphicsInfo"], json::parse(R"({"projectTitle":"Yacht","exportGuid":"g"})"));
    EXPECT_EQ(frames[4]["previousGraphicsInfo"], nullptr);
    EXPECT_TRUE(_log.Contains("Error parsing previous graphics project info file.", "ERROR"));
    // The unit is open, so the page is logged in and told the network settings.
    EXPECT_EQ(frames[5].at("wifimode"), "DISABLED");
    EXPECT_EQ(frames[8], json::parse(R"({"messageType":112,"currentApplicationSoftwareVersion":"1.4.18",
        "currentFirmwareImageVersion":"0.0.0","currentProtocolVersion":"1.3.0",
        "modelName":"Generic unknown QEL device","supportedTargetPlatformVersion":"2",
        "supportedTargetPlatformVersionMin":"0.0.0","supportedTargetPlatformVersionMax":"2.999.999"})"));
    EXPECT_TRUE(_log.Contains("Client connected: 127.0.0.1:40001", "INFO"));
}

TEST_F(WebsocketTest, ProductFeaturesAndModelComeFromTheDeviceInformation) {
    std::filesystem::create_directories(Path("/etc/ostrel/arvelo"));
    TempDirectory::Write(Path(base::kDeviceInfoFilePath),
                         R"({"name":"QEL 7","feature_usb":true,"feature_wifi":true,"feature_xnet":true})");
    // The information is read when the Supervisor is built.
    Supervisor::Options options;
    options.root = _dir.Path();
    options.loop = _loop;
    auto server = std::make_shared<::qel::test::FakeWsServer>();
    options.server = server;
    auto supervisor = std::make_shared<Supervisor>(options);
    supervisor->Init();
    ASSERT_TRUE(supervisor->GetWebsocket()->Listen());
    Page page = server->Connect();
    const std::vector<json> frames = Take(page);
    EXPECT_EQ(frames[0], json::parse(R"({"hasFirmwareUpdate":false,"hasUsb":true,"hasWifi":true,"hasXnet":true,
                                         "messageType":1})"));
    EXPECT_EQ(frames.back()["modelName"], "QEL 7");
    supervisor->Stop();
}

TEST_F(WebsocketTest, PageNotLoggedInMayOnlyLogIn) {
    KeyValueFile(SettingsFile()).Set("adminpassword", PasswordHash::Create("pw", 1000));
    Page page = Connect();
    const std::vector<json> greeting = Take(page);
    EXPECT_EQ(Types(greeting), (std::vector<int>{1, 2, 16, 64, 67, 80, 96, 112}));
    EXPECT_EQ(greeting[1], Authenticated(false));

    const std::string refused[] = {
        R"({"messagetype":66})",            // factory reset
        R"({"messagetype":48,"password":""})",  // password change
        R"({"messagetype":1})",             // a code the server only sends
        R"({"other":1})",                   // no code at all
        R"({"messagetype":32,"wifimode":"HOTSPOT"})",
    };
    for (const std::string& frame : refused) {
        SCOPED_TRACE(frame);
        _server->Receive(page, frame);
        EXPECT_EQ(Take(page), std::vector<json>{Authenticated(false)});
    }
    _server->Receive(page, std::string("\x01PK", 3), base::websocket::Opcode::Binary);
    EXPECT_EQ(Take(page), std::vector<json>{Authenticated(false)});
    EXPECT_TRUE(_log.Contains("Refusing a message from a client that has not logged in", "WARNING"));

    Send(page, {{"messagetype", 3}, {"username", "pelto"}, {"password", "pw"}});
    ExpectLogInReply(Take(page), true);
    // Logged in: frames without a command are dropped without a reply.
    for (const char* frame : {R"({"messagetype":1})", R"({"other":1})", R"({"messagetype":113})"}) {
        _server->Receive(page, frame);
        EXPECT_TRUE(Take(page).empty()) << frame;
    }
    EXPECT_TRUE(page->IsOpen());
}

// Frames of one peer address (all its pages together) past their share, after a burst, are dropped
// with a line naming the address, refusals and uploads alike; the connections that sent them are
// not read for a while. Before log-in that share is the address's part of the before-log-in budget
// (log-ins included), which is as large as the request rate of logged-in pages; the administrator
// of another address is served in full meanwhile, and a log-in from a third address still reaches
// its check.
TEST_F(WebsocketTest, FramesOfOneAddressPastTheirRateAreDropped) {
    using Clock = std::chrono::steady_clock;
    KeyValueFile(SettingsFile()).Set("adminpassword", PasswordHash::Create("pw", 1000));
    Page administrator = LoggedIn("pw");
    Page stranger = Connect();
    Page sibling = Connect();
    stranger->SetRemoteAddress("127.0.0.2");
    sibling->SetRemoteAddress("127.0.0.2");
    Take(stranger);
    Take(sibling);
    auto refusals = [](const Page& page) {
        const std::vector<json> frames = Take(page);
        return static_cast<size_t>(std::count(frames.begin(), frames.end(), Authenticated(false)));
    };

    const size_t burst = static_cast<size_t>(ws::SupervisorWebsocket::kBeforeLogInBudget.perAddressBurst);
    ASSERT_EQ(burst, static_cast<size_t>(ws::SupervisorWebsocket::kRequestBurst));
    const auto start = Clock::now();
    for (size_t i = 0; i < 4 * burst; ++i) {
        _server->Receive(i % 2 == 0 ? stranger : sibling, R"({"messagetype":66})");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const size_t refused = refusals(stranger) + refusals(sibling);
    // The administrator's log-in took a unit of the budget in all too.
    EXPECT_GE(refused, burst - 1);
    // The tokens refilled while the test ran, and no more.
    EXPECT_LE(refused, burst + 1 + static_cast<size_t>(seconds * ws::SupervisorWebsocket::kRequestsPerSecond));
    EXPECT_EQ(_log.Count("Frames before log-in from 127.0.0.2 dropped", "WARNING"), 1u);
    ASSERT_FALSE(stranger->pauses.empty());
    EXPECT_FALSE(sibling->pauses.empty());
    EXPECT_EQ(stranger->pauses.back(), ws::SupervisorWebsocket::kRequestPause);

    // An upload is dropped too, unanswered.
    _server->Receive(sibling, std::string("\x01PK", 3), base::websocket::Opcode::Binary);
    EXPECT_EQ(refusals(sibling), 0u);

    // The administrator asks for a burst of licence texts: each is answered.
    for (size_t i = 0; i < burst; ++i) {
        Send(administrator, {{"messagetype", 0x61}, {"package", "busybox"}});
    }
    const std::vector<int> types = Types(Take(administrator));
    EXPECT_EQ(static_cast<size_t>(std::count(types.begin(), types.end(), 0x61)), burst);
    EXPECT_TRUE(administrator->pauses.empty());

    // A log-in from another address still reaches its check.
    Page other = Connect();
    other->SetRemoteAddress("127.0.0.3");
    Take(other);
    Send(other, {{"messagetype", 3}, {"username", "pelto"}, {"password", "pw"}});
    ExpectLogInReply(Take(other), true);
}

// Logged-in pages of one address past the request rate are dropped the same way, with the rate's
// own line.
TEST_F(WebsocketTest, RequestsOfLoggedInPagesOfOneAddressPastTheirRateAreDropped) {
    KeyValueFile(SettingsFile()).Set("adminpassword", PasswordHash::Create("pw", 1000));
    Page page = LoggedIn("pw");
    page->SetRemoteAddress("127.0.0.2");
    const size_t burst = static_cast<size_t>(ws::SupervisorWebsocket::kRequestBurst);
    for (size_t i = 0; i < 2 * burst; ++i) {
        Send(page, {{"messagetype", 0x61}, {"package", "busybox"}});
    }
    const std::vector<int> types = Types(Take(page));
    const size_t answered = static_cast<size_t>(std::count(types.begin(), types.end(), 0x61));
    EXPECT_GE(answered, burst);
    EXPECT_LT(answered, 2 * burst);
    EXPECT_EQ(_log.Count("Administration requests from 127.0.0.2 come faster than 10 a second", "WARNING"), 1u);
    EXPECT_FALSE(page->pauses.empty());
}

TEST_F(WebsocketTest, MalformedTextIsLoggedAndDroppedAndThePageCarriesOn) {
    KeyValueFile(SettingsFile()).Set("adminpassword", PasswordHash::Create("pw", 1000));
    Page page = Connect();
    Take(page);
    _server->Receive(page, R"({"messagetype":3,"username":"pelto","password":"pw")");
    _server->Receive(page, R"({"messagetype":"3","username":"pelto","password":"pw"})");
    EXPECT_TRUE(Take(page).empty());
    // One line for both: any page may send such frames at will.
    EXPECT_TRUE(_log.Contains("Dropping a text frame that is not JSON: parse error at byte", "ERROR"));
    EXPECT_FALSE(_log.Contains("Dropping a text frame whose messagetype is of type string", "ERROR"));
    EXPECT_EQ(_log.Count("(1 frames dropped since the last such line)", "ERROR"), 1u);
    // The code is taken by its low 8 bits: 259 is a log-in.
    Send(page, {{"messagetype", 259}, {"username", "pelto"}, {"password", "pw"}});
    ExpectLogInReply(Take(page), true);
    EXPECT_TRUE(page->IsOpen());
}

TEST_F(WebsocketTest, IncomingTextIsLoggedWithoutSecrets) {
    Page page = Connect();
    Send(page, {{"messagetype", 32}, {"wifimode", "CLIENT"}, {"clientssid", "Boat"}, {"clientkey", "wifi-secret"}});
    Send(page, {{"messagetype", 3}, {"username", "pelto"}, {"password", "login-secret"}});
    _server->Receive(page, R"({"messagetype":3,"password":"cut-secret)");
    EXPECT_TRUE(_log.Contains("Incoming TEXT: {\"clientkey\":\"*****\",\"clientssid\":\"Boat\"", "DEBUG"));
    EXPECT_TRUE(_log.Contains("Incoming TEXT: <", "DEBUG"));
    for (const std::string& message : _log.Messages()) {
        EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    }
}

TEST_F(WebsocketTest, ModeChangesReachEveryPageEvenWhenUnchanged) {
    KeyValueFile(SettingsFile()).Set("adminpassword", PasswordHash::Create("pw", 1000));
    Page first = Connect();
    Page second = Connect();
    Take(first);
    Take(second);

    _supervisor->SetMode(SupervisorMode::UPGRADING_GRAPHICS);
    _supervisor->SetMode(SupervisorMode::RUNNING_CONFIGURATION);
    _supervisor->SetMode(SupervisorMode::RUNNING_CONFIGURATION);
    const std::vector<json> expected = {json::parse(R"({"messageType":16,"mode":1})"),
                                        json::parse(R"({"messageType":16,"mode":4})"),
                                        json::parse(R"({"messageType":16,"mode":4})")};
    EXPECT_EQ(Take(first), expected);
    EXPECT_EQ(Take(second), expected);
    EXPECT_EQ(_supervisor->GetMode(), SupervisorMode::RUNNING_CONFIGURATION);
    EXPECT_TRUE(_log.Contains("Switching mode to UPGRADING_GRAPHICS", "TRACE"));
    EXPECT_EQ(_log.Count("Switching mode to unknown mode.", "TRACE"), 2u);

    // A page that connects now is told the current mode.
    EXPECT_EQ(Take(Connect())[2], json::parse(R"({"messageType":16,"mode":4})"));
}

TEST_F(WebsocketTest, NetworkSettingsAreBroadcastToLoggedInPagesOnly) {
    KeyValueFile(SettingsFile()).Set("adminpassword", PasswordHash::Create("pw", 1000));
    Page outside = Connect();
    Page inside = LoggedIn("pw");
    Take(outside);

    ws::CurrentNetworkSettingsMessage settings;
    settings.wifiMode = "HOTSPOT";
    settings.hotspotKey = "key";
    _supervisor->GetWebsocket()->Broadcast(settings);
    ws::InfoMessage info;
    info.infoCode = 0x23;
    _supervisor->GetWebsocket()->Broadcast(info);

    EXPECT_EQ(Types(Take(inside)), (std::vector<int>{33, 17}));
    // A page that has not logged in is sent only what its log-in page shows.
    EXPECT_TRUE(Take(outside).empty());
}

TEST_F(WebsocketTest, ClientListFollowsConnectionsAndDisconnections) {
    Page first = Connect();
    Page second = Connect();
    EXPECT_EQ(_supervisor->GetWebsocket()->GetClients().size(), 2u);
    second->PeerGone();
    EXPECT_TRUE(_log.Contains("Client disconnected: 127.0.0.1:40002", "INFO"));
    EXPECT_FALSE(_log.Contains("No subscriptions active"));
    EXPECT_EQ(_supervisor->GetWebsocket()->FindClient(second), nullptr);
    ASSERT_NE(_supervisor->GetWebsocket()->FindClient(first), nullptr);

    // Nothing is sent to a page that has gone; a frame of its socket is ignored.
    ws::InfoMessage info;
    _supervisor->GetWebsocket()->SendToClient(info, _supervisor->GetWebsocket()->FindClient(second).get());
    Take(second);
    _server->Receive(second, R"({"messagetype":3,"username":"pelto","password":""})");
    EXPECT_TRUE(Take(second).empty());

    first->PeerGone();
    EXPECT_TRUE(_log.Contains("No subscriptions active", "INFO"));
    EXPECT_TRUE(_supervisor->GetWebsocket()->GetClients().empty());
}

TEST_F(WebsocketTest, BinaryFramesReachTheirCommands) {
    Page page = Connect();
    Take(page);
    _server->Receive(page, std::string(), base::websocket::Opcode::Binary);
    EXPECT_TRUE(Take(page).empty());
    EXPECT_FALSE(_log.Contains("Error executing command"));
    // A firmware frame shorter than its header is refused by its parser.
    _server->Receive(page, std::string("\x02short", 6), base::websocket::Opcode::Binary);
    EXPECT_TRUE(Take(page).empty());
    EXPECT_TRUE(_log.Contains("Error executing command", "ERROR"));
    // A graphics upload without a package is refused, and the page told so while the mode says
    // the unit is busy.
    _server->Receive(page, std::string("\x01", 1), base::websocket::Opcode::Binary);
    const std::vector<json> frames = Take(page);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0], json::parse(R"({"messageType":16,"mode":1})"));
    EXPECT_EQ(frames[1].at("infoMessage"), 0x11);
    EXPECT_EQ(frames.back(), json::parse(R"({"messageType":16,"mode":0})"));
    EXPECT_TRUE(page->IsOpen());
}

TEST_F(WebsocketTest, ServerListensOnItsPortWithPingsAndStartFailsWithoutThePort) {
    EXPECT_EQ(_server->listenedPort, kWebsocketPort);
    EXPECT_EQ(_server->autoPing, std::chrono::milliseconds{2000});
    EXPECT_TRUE(_log.Contains("Websocket server started", "INFO"));

    // Start returns at once when the port cannot be opened.
    _server->listenResult = false;
    EXPECT_FALSE(_supervisor->Start());
}

TEST_F(WebsocketTest, StopEndsTheLoopThatStartRuns) {
    bool guardFired = false;
    auto guard = _loop->Resource<base::uv::Timer>();
    guard->OnTimer([&] {
        guardFired = true;
        _loop->Stop();
    });
    guard->Start(::qel::test::Scaled(std::chrono::seconds{10}));
    auto stopper = _loop->Resource<base::uv::Timer>();
    stopper->OnTimer([this] { _supervisor->Stop(); });
    stopper->Start(std::chrono::milliseconds{1});

    EXPECT_TRUE(_supervisor->Start());
    EXPECT_FALSE(guardFired);
    guard->Close();
}

TEST_F(WebsocketTest, PreviousProjectInformationIsWrittenAsGiven) {
    EXPECT_EQ(_supervisor->GetPreviousGraphicsProjectInfo(), nullptr);
    _supervisor->SetPreviousGraphicsProjectInfo(R"({"projectTitle":"Before reset"})");
    EXPECT_EQ(_supervisor->GetPreviousGraphicsProjectInfo(), json::parse(R"({"projectTitle":"Before reset"})"));
    EXPECT_FALSE(_log.Contains("Error parsing"));
}

TEST_F(WebsocketTest, StoredWifiSettingsAreShownToLoggedInPagesOnly) {
    TempDirectory::Write(Path(kWifiSettingsFile), "hotspotkey=\"h\"\nhotspotssid=\"Unit\"\nwifimode=\"HOTSPOT\"\n");
    const std::vector<json> open = Take(Connect());
    ASSERT_EQ(Types(open).at(5), 33);
    EXPECT_EQ(open[5].at("wifimode"), "HOTSPOT");
    EXPECT_EQ(open[5].at("hotspotssid"), "Unit");
    EXPECT_EQ(open[5].at("hotspotkey"), "h");

    KeyValueFile(SettingsFile()).Set("adminpassword", PasswordHash::Create("pw", 1000));
    const std::vector<int> locked = Types(Take(Connect()));
    EXPECT_EQ(std::count(locked.begin(), locked.end(), 33), 0);
}

}  // namespace
}  // namespace qel::supervisor

namespace qel::supervisor {
namespace {

TEST_F(WebsocketTest, ModeCheckReportsAFirmwareUpdateWhileItRuns) {
    _supervisor->SetMode(SupervisorMode::UPDATING_FIRMWARE);
    EXPECT_TRUE(::qel::test::RunUntil(*_loop, [this] { return _log.Contains("UpdateMode check - UPDATING_FIRMWARE"); }));
    EXPECT_EQ(_log.Lines().back().level, "TRACE");
}

}  // namespace
}  // namespace qel::supervisor
