#include "supervisor/usb/usb_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "supervisor/usb/usb_info.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_runner.h"
#include "tests/support/temp_directory.h"

namespace qel::supervisor::usb {
namespace {

using base::SemanticVersion;

// Stands in for the administration server: each broadcast reads the status file as the server's
// USB message does, and keeps what it read.
class FakeServer : public IUsbInfoBroadcast {
public:
    explicit FakeServer(UsbHandler& handler) : _handler(handler) {}
    void BroadcastUsbInfo() override { broadcasts.push_back(_handler.LoadStatus()); }
    std::vector<UsbStatus> broadcasts;

private:
    UsbHandler& _handler;
};

// The status file as KEY=VALUE lines (the settings-file reader is not under test here).
UsbStatus ReadStatus(const std::string& path) {
    UsbStatus status;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            status[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return status;
}

class UsbHandlerTest : public ::testing::Test {
protected:
    std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::Create();
    test::TempDirectory folder;
    std::string statusFile = folder.File("qel-usb-status");
    std::unique_ptr<UsbHandler> handler =
        std::make_unique<UsbHandler>(loop, folder.Path(), [this] { return ReadStatus(statusFile); });
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>(*handler);

    void TearDown() override {
        handler.reset();
        loop->CloseAll();
    }
};

TEST_F(UsbHandlerTest, ReplacedStatusFileIsBroadcastAsItStandsAtEachEvent) {
    handler->Init(server);
    ASSERT_TRUE(handler->Watching());

    // The way the image's USB handling writes it: a temporary file moved into place.
    test::TempDirectory::Write(folder.File("qel-usb-status.tmp"), "USB_MOUNTED=1\nGRAPHICS_PATH=/media/usb0/graphics.zip\n");
    ASSERT_EQ(std::rename(folder.File("qel-usb-status.tmp").c_str(), statusFile.c_str()), 0);
    ASSERT_TRUE(test::RunUntil(*loop, [&] {
        return !server->broadcasts.empty() && server->broadcasts.back().count("USB_MOUNTED") == 1;
    }));
    EXPECT_EQ(server->broadcasts.back().at("GRAPHICS_PATH"), "/media/usb0/graphics.zip");

    // The stick taken out: the file goes, and the next broadcast finds nothing.
    ASSERT_EQ(std::remove(statusFile.c_str()), 0);
    ASSERT_TRUE(test::RunUntil(*loop, [&] { return server->broadcasts.back().empty(); }));
}

TEST_F(UsbHandlerTest, MissingFolderLeavesNoWatchButTheStatusReadable) {
    test::LogCapture log;
    UsbHandler missing(loop, folder.File("no-such-folder"), [this] { return ReadStatus(statusFile); });
    missing.Init(server);
    EXPECT_FALSE(missing.Watching());
    EXPECT_EQ(log.Count("Cannot watch the USB folder", "ERROR"), 1u);

    test::TempDirectory::Write(statusFile, "USB_MOUNTED=0\n");
    EXPECT_EQ(missing.LoadStatus().at("USB_MOUNTED"), "0");
}

TEST_F(UsbHandlerTest, EventsAfterTheServerIsGoneSendNothing) {
    handler->Init(server);
    handler->OnUsbFolderEvent("qel-usb-status", 2);
    EXPECT_EQ(server->broadcasts.size(), 1u);
    std::weak_ptr<FakeServer> gone = server;
    server.reset();
    EXPECT_TRUE(gone.expired());
    handler->OnUsbFolderEvent("qel-usb-status", 2);  // must not reach the destroyed server
}

std::string ValueOf(const UsbInfoValues& values, const std::string& key) {
    for (const auto& [name, value] : values) {
        if (name == key) {
            return value;
        }
    }
    ADD_FAILURE() << "no key " << key;
    return {};
}

TEST(UsbInfoValues, EachMessageKeyTakesItsOwnStatusKey) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"usbMounted", "USB_MOUNTED"},
        {"firmwareChecksumOk", "FIRMWARE_CHECKSUM_OK"},
        {"firmwareImageVersion", "FIRMWARE_IMAGE_VERSION"},
        {"graphicsPath", "GRAPHICS_PATH"},
        {"graphicsExists", "GRAPHICS_EXISTS"},
        {"graphicsTargetPlatform", "GRAPHICS_TARGET_PLATFORM"},
        {"graphicsTargetPlatformVersion", "GRAPHICS_TARGET_PLATFORM_VERSION"},
        {"graphicsNetlistChecksum", "GRAPHICS_NETLIST_CHECKSUM"},
        {"graphicsArveloStudioConfigFileId", "GRAPHICS_ARVELO_STUDIO_CONFIG_FILE_ID"},
        {"graphicsArveloStudioConfigFileVersion", "GRAPHICS_ARVELO_STUDIO_CONFIG_FILE_VERSION"},
        {"graphicsProjectFileId", "GRAPHICS_PROJECT_FILE_ID"},
        {"graphicsProjectFileVersion", "GRAPHICS_PROJECT_FILE_VERSION"},
        {"graphicsExportGuid", "GRAPHICS_EXPORT_GUID"},
        {"graphicsQelWebVersion", "GRAPHICS_QEL_WEB_VERSION"},
        {"graphicsGraphicsToolVersion", "GRAPHICS_GRAPHICS_TOOL_VERSION"},
        {"graphicsBuildEnvironment", "GRAPHICS_BUILD_ENVIRONMENT"},
        {"graphicsTargetConfiguration", "GRAPHICS_TARGET_CONFIGURATION"},
    };
    UsbStatus status = {{"GRAPHICS_PROJECT_TITLE", "A title"}};
    for (const auto& [messageKey, statusKey] : table) {
        status[statusKey] = "value of " + statusKey;
    }
    const UsbInfoValues values = MakeUsbInfoValues(status, SemanticVersion(1, 4, 2));
    for (const auto& [messageKey, statusKey] : table) {
        EXPECT_EQ(ValueOf(values, messageKey), "value of " + statusKey) << messageKey;
    }
    EXPECT_EQ(ValueOf(values, "graphicsProjectTitle"), "");
    EXPECT_EQ(ValueOf(values, "currentFirmwareImageVersion"), "1.4.2");
    EXPECT_EQ(ValueOf(values, "firmwareUpgradable"), "1");
}

TEST(UsbInfoValues, KeysComeInTheMessageOrderAndAbsentOnesAreEmpty) {
    const UsbInfoValues values = MakeUsbInfoValues(
        {{"USB_MOUNTED", "1"}, {"GRAPHICS_PATH", "/media/usb0/graphics.zip"}}, SemanticVersion(1, 1, 9));
    std::vector<std::string> keys;
    for (const auto& [key, value] : values) {
        keys.push_back(key);
        if (key != std::string("usbMounted") && key != std::string("graphicsPath") &&
            key != std::string("currentFirmwareImageVersion") && key != std::string("firmwareUpgradable")) {
            EXPECT_EQ(value, "") << key;
        }
    }
    EXPECT_THAT(keys, ::testing::ElementsAre(
                          "usbMounted", "firmwareChecksumOk", "firmwareImageVersion", "currentFirmwareImageVersion",
                          "firmwareUpgradable", "graphicsPath", "graphicsExists", "graphicsTargetPlatform",
                          "graphicsTargetPlatformVersion", "graphicsNetlistChecksum",
                          "graphicsArveloStudioConfigFileId", "graphicsArveloStudioConfigFileVersion",
                          "graphicsProjectTitle", "graphicsProjectFileId", "graphicsProjectFileVersion",
                          "graphicsExportGuid", "graphicsQelWebVersion", "graphicsGraphicsToolVersion",
                          "graphicsBuildEnvironment", "graphicsTargetConfiguration"));
    EXPECT_EQ(ValueOf(values, "usbMounted"), "1");
    EXPECT_EQ(ValueOf(values, "graphicsPath"), "/media/usb0/graphics.zip");
    EXPECT_EQ(ValueOf(values, "firmwareUpgradable"), "0");
}

TEST(UsbInfoValues, FirmwareIsUpgradableFromImageVersionOneTwoZero) {
    const std::vector<std::pair<const char*, const char*>> table = {
        {"1.2.0", "1"}, {"2.0.0", "1"}, {"1.2.0+build.7", "1"}, {"1.10.0", "1"},
        {"1.1.9", "0"}, {"1.2.0-rc1", "0"}, {"0.0.0", "0"}, {"not a version", "0"},
    };
    for (const auto& [version, upgradable] : table) {
        EXPECT_EQ(FirmwareUpgradable(SemanticVersion::Parse(version)), upgradable) << version;
    }
}

}  // namespace
}  // namespace qel::supervisor::usb
