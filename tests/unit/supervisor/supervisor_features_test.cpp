// The supervisor's USB, licence and configuration features as pages see them through the
// administration server, with qel's internal API played by an in-process gRPC server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_qel_internal_api.h"
#include "support/loop_runner.h"
#include "supervisor_fixture.h"

namespace qel::supervisor {
namespace {

namespace api = ::protocol::qel::api::internal;
using nlohmann::json;
using ::qel::test::FakeQelInternalApi;
using ::qel::test::TempDirectory;

// Drives the supervisor from both ends: pages send frames through the fake web server, while a
// fake qel on a local port gives the replies set for each call and records the requests. A test
// sets up the files below the temporary root and the replies first, then sends a frame and
// compares the types and contents of what the pages get with the calls qel received. Transfers
// show up as a run of status frames (128) between two mode frames (16).
class FeaturesTest : public SupervisorFixture {
protected:
    // The fixture's Supervisor talks to localhost:50052; this one to the fake qel.
    FeaturesTest() {
        std::filesystem::create_directories(Path(kUsbDirectory));
        UseQel("127.0.0.1:" + std::to_string(_qel.Port()));
    }

    // Gives the first frame of the type, or a null value if there is none. Reading a member of
    // null with at() or value() throws, so a missing frame fails the test instead of passing
    // unnoticed.
    static json FrameOfType(const std::vector<json>& frames, int type) {
        for (const json& frame : frames) {
            if (frame.value("messageType", -1) == type) {
                return frame;
            }
        }
        return nullptr;
    }

    // The unit with id 5 is master-capable at address 17 and accepts every net-list step.
    void MasterAcceptsEveryStep() {
        _qel.SetReplies("GetBootloaderInformation", {FakeQelInternalApi::Reply(17, 5, true)});
        for (const char* step : {"SetNetListSetup", "SetNetListSignalData", "SetNetListComplete"}) {
            _qel.SetReplies(step, {FakeQelInternalApi::Ack(0, 0)});
        }
    }

    // Members are built after the base class and before the constructor's body, so the port is
    // known when UseQel is called. On the way out the fake goes first, before the fixture's
    // Supervisor.
    FakeQelInternalApi _qel;
};

TEST_F(FeaturesTest, NewPageGetsUsbInformationAndLicences) {
    TempDirectory::Write(Path(kUsbStatusFile), "USB_MOUNTED=\"1\"\nGRAPHICS_PATH=\"/media/usb0/graphics.zip\"\n");
    std::filesystem::create_directories(Path("/var/www/web-supervisor"));
    // A package is its name between two rules of 80 dashes, followed by a line with the licence
    // type and then the text.
    TempDirectory::Write(Path(kThirdPartyNoticesFile), std::string(80, '-') + "\nlibfoo 1.0\n" + std::string(80, '-') +
                                                           "\nMIT\ntext\n");
    const std::vector<json> frames = Take(Connect());
    const json usb = FrameOfType(frames, 0x50);
    EXPECT_EQ(usb.at("usbMounted"), "1");
    EXPECT_EQ(usb.at("graphicsPath"), "/media/usb0/graphics.zip");
    // The status file does not mention this key. Pages still get the full set of 21 members,
    // message type included, with "0" here for what is not known.
    EXPECT_EQ(usb.at("firmwareUpgradable"), "0");
    EXPECT_EQ(usb.size(), 21u);
    EXPECT_EQ(FrameOfType(frames, 0x60),
              json::parse(R"({"messageType":96,"licenses":[{"packageName":"libfoo","licenseType":"MIT",
                              "licenseText":"text","fullLicenseLoaded":true}]})"));
}

TEST_F(FeaturesTest, UsbStatusChangeReachesEveryPage) {
    Page first = Connect();
    Page second = Connect();
    Take(first);
    Take(second);
    TempDirectory::Write(Path(kUsbStatusFile), "USB_MOUNTED=\"1\"\n");
    // The change is noticed while the loop runs, not at the write, so the loop is run until both
    // pages have a frame. Their queues were emptied above, or this would be true at once.
    ASSERT_TRUE(test::RunUntil(*_loop, [&] { return !first->frames.empty() && !second->frames.empty(); }));
    EXPECT_EQ(FrameOfType(Take(first), 0x50).value("usbMounted", ""), "1");
    EXPECT_EQ(FrameOfType(Take(second), 0x50).value("usbMounted", ""), "1");
}

TEST_F(FeaturesTest, LicenceTextRequestIsAnsweredToTheAskingPageOnly) {
    std::filesystem::create_directories(Path("/usr/share/common-licenses/busybox"));
    TempDirectory::Write(Path("/usr/share/common-licenses/busybox/GPLv2"), "gpl\n");
    Page asking = Connect();
    Page other = Connect();
    Take(asking);
    Take(other);
    Send(asking, {{"messagetype", 0x61}, {"package", "busybox"}});
    // The file's name becomes a heading between two rules, and the line break at the end of its
    // text becomes "<br />".
    const json reply = json::parse(R"({"messageType":97,"package":"busybox","licenseText":"<hr />GPLv2<hr />gpl<br />",
                                       "fullLicenseLoaded":"1"})");
    EXPECT_EQ(Take(asking), std::vector<json>{reply});
    EXPECT_TRUE(Take(other).empty());
    Send(asking, {{"messagetype", 0x61}, {"package", "../busybox"}});
    // A name that steps out of the licence directory is still answered, with the failure text in
    // place of a licence.
    EXPECT_EQ(Take(asking).at(0).at("licenseText"), "failed to load license");
}

TEST_F(FeaturesTest, UnitIdChangeGoesToQel) {
    Page page = Connect();
    Send(page, {{"messagetype", 0x92}, {"unit", {{"serialNumber", 70000}, {"productCode", 7}, {"newId", 300}}}});
    const auto units = _qel.Requests<api::Unit>("SetUnitId");
    ASSERT_EQ(units.size(), 1u);
    // 70000 does not fit into 16 bits, so this shows that the serial number is passed on uncut.
    EXPECT_EQ(units[0].serialnumber(), 70000u);
    EXPECT_EQ(units[0].productcode(), 7u);
    // Only the low eight bits of the new id are passed on: 300 - 256 = 44.
    EXPECT_EQ(units[0].unitid(), 44u);
}

TEST_F(FeaturesTest, ReloadUnitsSendsEachModulesDetails) {
    _qel.SetReplies("GetBootloaderInformation", {FakeQelInternalApi::Reply(17, 5, true)});
    Page page = Connect();
    Take(page);
    Send(page, {{"messagetype", 0x91}});
    // The address 17, the id 5 and the master capability are those of the reply set above; 144 is
    // 0x90, the unit information frame.
    EXPECT_EQ(Take(page), (std::vector<json>{json::parse(
                              R"({"messageType":144,"unitDetail":{"sourceAddress":17,"arvSa":5,"masterCapable":true}})")}));
}

TEST_F(FeaturesTest, UnsetMasterOfAModuleNotEngagedOnlyTogglesTheMode) {
    Page page = Connect();
    Take(page);
    Send(page, {{"messagetype", 0x93},
                {"unitInfo",
                 {{"arvSa", 5}, {"masterEngaged", false}, {"globalInformation", {{"serialNumber", 1}, {"productCode", 2}}}}}});
    // Both frames are mode changes (0x10). There is no status frame between them, as no transfer
    // is started.
    EXPECT_EQ(Types(Take(page)), (std::vector<int>{16, 16}));
    EXPECT_TRUE(_qel.Calls().empty());

    // Without "masterEngaged" and "globalInformation" the command fails while it runs. The page
    // hears nothing and the error is only logged.
    Send(page, {{"messagetype", 0x93}, {"unitInfo", {{"arvSa", 5}}}});
    EXPECT_TRUE(Take(page).empty());
    EXPECT_TRUE(_log.Contains("Error executing command", "ERROR"));
}

TEST_F(FeaturesTest, NetListTransferStatusReachesThePages) {
    MasterAcceptsEveryStep();
    Page page = Connect();
    Take(page);
    Send(page, {{"messagetype", 0x93},
                {"unitInfo",
                 {{"arvSa", 5}, {"masterEngaged", true}, {"globalInformation", {{"serialNumber", 1}, {"productCode", 2}}}}}});
    const std::vector<json> frames = Take(page);
    // Frame 1 is the first of the eight status frames and frame 8 the last, which is why the start
    // and the full progress are looked for there.
    EXPECT_EQ(Types(frames), (std::vector<int>{16, 128, 128, 128, 128, 128, 128, 128, 128, 16}));
    EXPECT_EQ(frames[1], json::parse(R"({"messageType":128,"status":{"type":"CONFIGURATION_STARTED",
                                         "message":"Configuration started."}})"));
    EXPECT_EQ(frames[8].at("status").at("progress"), 100);
}

TEST_F(FeaturesTest, StartWithoutAReadableFileAnswersEveryPageWithTheRequest) {
    Page page = Connect();
    Page other = Connect();
    Take(page);
    Take(other);
    Send(page, {{"messagetype", 0x80}, {"start", true}});
    // The reply is the request with the error added, so it holds the page's own "messagetype" as
    // well as the server's "messageType".
    const json reply = json::parse(R"({"messageType":128,"messagetype":128,"start":true,
                                       "configuration":{"error":"Configuration file is corrupted."}})");
    EXPECT_EQ(Take(page), std::vector<json>{reply});
    EXPECT_EQ(Take(other), std::vector<json>{reply});
    // The file is read before qel is asked for anything, so a start that fails here leaves the
    // units alone.
    EXPECT_TRUE(_qel.Calls().empty());
}

TEST_F(FeaturesTest, UploadedConfigurationIsAnsweredAndItsTransferStartedLater) {
    MasterAcceptsEveryStep();
    Page page = Connect();
    Take(page);
    const std::string file =
        "<?xml version=\"1.0\"?><project><netList formatVersion=\"1.0.0\" checkSum=\"7\"><units>"
        "<unit id=\"5\" serial=\"1\" isMaster=\"true\" type=\"2\" userApplicationVersion=\"1.2.3\"/></units>"
        "<signalsDataTransferPackets><netListTransferPacket data=\"AAAAAAAAAAA=\"/></signalsDataTransferPackets>"
        "<propertiesDataTransferPackets/></netList></project>";
    // The upload is one binary frame: a leading byte 3, then the XML text.
    _server->Receive(page, "\x03" + file, base::websocket::Opcode::Binary);
    const std::vector<json> answer = Take(page);
    // The upload is answered with unit information and the parsed configuration only. The absence
    // of mode and status frames shows that no transfer has begun.
    EXPECT_EQ(Types(answer), (std::vector<int>{144, 128}));
    EXPECT_EQ(answer[1].at("configuration").at("units").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(Path(kConfigurationDirectory) + kConfigurationFileName));

    // This second frame sets off the transfer, using the configuration uploaded before.
    Send(page, {{"messagetype", 0x80}});
    const std::vector<json> frames = Take(page);
    EXPECT_EQ(Types(frames), (std::vector<int>{16, 128, 128, 128, 128, 128, 128, 128, 128, 16}));
    EXPECT_EQ(frames[8].at("status").at("progress"), 100);
    const auto signals = _qel.Requests<api::NetListSignalData>("SetNetListSignalData");
    // The file holds one signal packet, so there is one call. Its unit id 5 comes from the file,
    // while the destination 17 is the address qel reported for that unit.
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].arvsa(), 5u);
    EXPECT_EQ(signals[0].destination(), 17u);
}

TEST_F(FeaturesTest, UsbInstallationReadsThePackageTheStatusNamesBelowTheRoot) {
    TempDirectory::Write(Path(kUsbStatusFile), "USB_MOUNTED=\"1\"\nGRAPHICS_PATH=\"/media/usb0/graphics.zip\"\n");
    Page page = Connect();
    Take(page);
    Send(page, {{"messagetype", 0x51}});
    const std::vector<json> missing = Take(page);
    // A missing file is reported with a single frame, before any change of mode.
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].at("payload"), "Upgrade failed. Usb file not found.");

    // Found below the root: read and checked, and refused as it is no zip file.
    std::filesystem::create_directories(Path("/media/usb0"));
    TempDirectory::Write(Path("/media/usb0/graphics.zip"), "not a zip file");
    Send(page, {{"messagetype", 0x51}});
    const std::vector<json> refused = Take(page);
    // This time the mode changes before the package is checked and again after the refusal, with
    // the error and the graphics information in between.
    ASSERT_EQ(Types(refused), (std::vector<int>{16, 17, 64, 16}));
    EXPECT_EQ(refused[1].at("infoMessage"), 0x11);
    EXPECT_TRUE(_log.Contains("Refusing the uploaded graphics package", "ERROR"));
}

}  // namespace
}  // namespace qel::supervisor
