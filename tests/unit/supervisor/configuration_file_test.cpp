#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fake_admin_context.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"
#include "supervisor/configuration_file_handler.h"
#include "supervisor/ws/configuration/configuration_upload.h"

namespace qel::supervisor {
namespace {

using protocol::qel::api::internal::BootloadingReply;
using test::FakeAdminContext;
using test::TempDirectory;

// A file of the supported format around the given units and packets.
std::string NetList(const std::string& units, const std::string& signals = "",
                    const std::string& properties = "", const std::string& version = "1.0.0") {
    return "<?xml version=\"1.0\"?><project><netList formatVersion=\"" + version +
           "\" checkSum=\"3735928559\"><units>" + units + "</units><signalsDataTransferPackets>" + signals +
           "</signalsDataTransferPackets><propertiesDataTransferPackets>" + properties +
           "</propertiesDataTransferPackets></netList></project>";
}

std::string Packet(const std::string& base64) {
    return "<netListTransferPacket data=\"" + base64 + "\"/>";
}

class ConfigurationFileTest : public ::testing::Test {
protected:
    std::string Directory() const { return _directory.Path() + "/configuration/"; }

    int Read(const std::string& text, std::shared_ptr<ConfigurationObject>& configuration) {
        EXPECT_EQ(ConfigurationFileHandler::WriteConfigurationFile(text.data(), text.size(), Directory()), 0);
        configuration = std::make_shared<ConfigurationObject>();
        return ConfigurationFileHandler::GetConfigurationXML(configuration, Directory());
    }

    // Uploads `text` and returns what every page was sent.
    FakeAdminContext Upload(const std::string& text, std::vector<BootloadingReply> replies = {}) {
        FakeAdminContext context;
        ws::ConfigurationUpload upload(Directory());
        upload.Handle(context, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                      [replies] { return replies; });
        return context;
    }

    TempDirectory _directory;
    test::LogCapture _log;
};

TEST_F(ConfigurationFileTest, ReadsUnitsAndBothPacketSeriesInFileOrder) {
    std::shared_ptr<ConfigurationObject> configuration;
    // AAECAwQFBgcICQ== is bytes 0..9; AAECAwQFBgc= bytes 0..7; the properties packet 0..15.
    ASSERT_EQ(Read(NetList("<unit id=\"300\" serial=\"123456\" isMaster=\"true\" type=\"7\" "
                           "userApplicationVersion=\"2.7\"/><unit userApplicationVersion=\"beta\"/>",
                           Packet("AAECAwQFBgcICQ==") + Packet("AAECAwQFBgc="),
                           Packet("AAECAwQFBgcICQoLDA0ODw==") + Packet("AAECAwQFBgcICQoLDA0=")),
                   configuration),
              0);
    EXPECT_EQ(configuration->checkSum, 3735928559u);
    ASSERT_EQ(configuration->units.size(), 2u);
    const Unit& first = *configuration->units[0];
    EXPECT_EQ(first.unitId, 44);  // 300, low 8 bits
    EXPECT_EQ(first.serialNumber, 123456u);
    EXPECT_TRUE(first.isMaster);
    EXPECT_EQ(first.productCode, 7);
    EXPECT_EQ(first.userApplicationVersionMajor, 2);
    EXPECT_EQ(first.userApplicationVersionMinor, 7);
    EXPECT_EQ(first.sourceAddress, 255);
    EXPECT_FALSE(first.matched);
    const Unit& second = *configuration->units[1];
    EXPECT_EQ(second.unitId, 0);
    EXPECT_FALSE(second.isMaster);
    EXPECT_EQ(second.userApplicationVersionMajor, 0);
    EXPECT_EQ(second.userApplicationVersionMinor, 0);

    ASSERT_EQ(configuration->signalPackets.size(), 2u);
    const auto& signal = configuration->signalPackets.front();
    EXPECT_EQ(signal.sequencenumberbyte1(), 0u);
    EXPECT_EQ(signal.recordcomponentidbyte4(), 7u);
    ASSERT_EQ(signal.components_size(), 2);
    EXPECT_EQ(signal.components(1), 9u);
    EXPECT_EQ(signal.destination(), 0u);
    EXPECT_EQ(configuration->signalPackets.back().components_size(), 0);

    ASSERT_EQ(configuration->propertiesPackets.size(), 2u);
    const auto& properties = configuration->propertiesPackets.front();
    EXPECT_EQ(properties.reserved(), 8u);
    EXPECT_EQ(properties.numberofpropertiestofollow(), 9u);
    EXPECT_EQ(properties.componentpropertyidbyte4(), 13u);
    ASSERT_EQ(properties.componentpropertyvalues_size(), 2);
    EXPECT_EQ(properties.componentpropertyvalues(0), 14u);
    EXPECT_EQ(configuration->propertiesPackets.back().componentpropertyvalues_size(), 0);
}

TEST_F(ConfigurationFileTest, ReadResultsOfFaultyFiles) {
    const std::string unit = "<unit id=\"1\" userApplicationVersion=\"1.0\"/>";
    const struct {
        const char* name;
        std::string text;
        int result;
    } cases[] = {
        {"not XML", "this is no XML", -1},
        {"empty file", "", -1},
        {"other root", "<netList formatVersion=\"1.0.0\"/>", -1},
        {"no netList", "<project><units/></project>", 2},
        {"other format version", NetList(unit, "", "", "1.0.1"), 2},
        {"no format version", "<project><netList><units/></netList></project>", -1},
        {"unit without version", NetList("<unit id=\"1\"/>"), -1},
        {"packet without data", NetList(unit, "<netListTransferPacket/>"), -1},
        {"base64 length not a multiple of 4", NetList(unit, Packet("AAECAwQFBgcICQ")), -1},
        {"base64 with white space", NetList(unit, Packet("AAECAwQF BgcICQ==")), -1},
        {"base64 outside the alphabet", NetList(unit, Packet("AAECAwQF-gcICQ==")), -1},
        {"padding inside", NetList(unit, Packet("AA==AwQFBgcICQ==")), -1},
        {"signal packet shorter than 8 bytes", NetList(unit, Packet("AAECAwQFBg==")), -1},
        {"empty signal packet", NetList(unit, Packet("")), -1},
        {"properties packet shorter than 14 bytes", NetList(unit, "", Packet("AAECAwQFBgcICQoLDA==")), -1},
        {"no units element", "<project><netList formatVersion=\"1.0.0\"><signalsDataTransferPackets/>"
                             "<propertiesDataTransferPackets/></netList></project>", -1},
        {"no packet series", "<project><netList formatVersion=\"1.0.0\"><units/></netList></project>", -1},
    };
    for (const auto& each : cases) {
        std::shared_ptr<ConfigurationObject> configuration;
        EXPECT_EQ(Read(each.text, configuration), each.result) << each.name;
    }
}

TEST_F(ConfigurationFileTest, MissingFileFailsToRead) {
    auto configuration = std::make_shared<ConfigurationObject>();
    EXPECT_EQ(ConfigurationFileHandler::GetConfigurationXML(configuration, Directory()), -1);
    EXPECT_TRUE(_log.Contains("File doesn't contain root <project>", "ERROR"));
}

TEST_F(ConfigurationFileTest, UploadStoresTheFileAndAnswersUnitDetailsBeforeTheUnits) {
    BootloadingReply master;
    master.set_sourceaddress(17);
    master.set_mastercapable(true);
    master.mutable_globalinformation()->set_serialnumber(4242);
    BootloadingReply other;
    other.set_productcode(3);
    const std::string text = NetList("<unit id=\"5\" serial=\"4242\" isMaster=\"1\" type=\"3\" "
                                     "userApplicationVersion=\"1.2.3\"/>");

    const FakeAdminContext context = Upload(text, {master, other});

    EXPECT_EQ(TempDirectory::Read(Directory() + "configuration.nlx"), text);
    ASSERT_EQ(context.Types(), (std::vector<int>{0x90, 0x90, 0x80}));
    for (const auto& sent : context.sent) {
        EXPECT_TRUE(sent.broadcast);
    }
    // Default values are left out; nested records keep their capitals.
    EXPECT_EQ(context.sent[0].message.payload,
              nlohmann::json::parse(R"({"unitDetail":{"sourceAddress":17,"masterCapable":true,
                                        "globalInformation":{"SerialNumber":4242}}})"));
    EXPECT_EQ(context.sent[1].message.payload, nlohmann::json::parse(R"({"unitDetail":{"productCode":3}})"));
    EXPECT_EQ(context.sent[2].message.payload, nlohmann::json::parse(R"({"configuration":{"units":[
        {"unitId":5,"serialNumber":4242,"productCode":3,"sourceAddress":255,"userApplicationVersionMajor":1,
         "userApplicationVersionMinor":2,"isMaster":true,"isMatched":false}]}})"));
    EXPECT_EQ(context.modes.size(), 0u);
}

TEST_F(ConfigurationFileTest, UploadWithoutUnitsAnswersNull) {
    const FakeAdminContext context = Upload(NetList(""));
    ASSERT_EQ(context.Types(), (std::vector<int>{0x80}));
    EXPECT_TRUE(context.sent[0].message.payload["configuration"]["units"].is_null());
}

TEST_F(ConfigurationFileTest, UploadErrorsAreAnsweredToEveryPage) {
    const struct {
        const char* name;
        std::string text;
        const char* error;
    } cases[] = {
        {"format version 1.0.1", NetList("", "", "", "1.0.1"), "Configuration file is not supported"},
        {"not XML", "\x01\x02 binary", "Format version is not supported"},
        {"other root", "<netList/>", "Format version is not supported"},
        {"bad packet", NetList("", Packet("AAE")), "Format version is not supported"},
    };
    for (const auto& each : cases) {
        const FakeAdminContext context = Upload(each.text, {BootloadingReply()});
        ASSERT_EQ(context.sent.size(), 1u) << each.name;
        EXPECT_TRUE(context.sent[0].broadcast);
        EXPECT_EQ(context.sent[0].message.payload, (nlohmann::json{{"configuration", {{"error", each.error}}}}))
            << each.name;
    }
    EXPECT_EQ(_log.Count("Error reading the newly created configuration file.", "ERROR"), std::size(cases));
}

TEST_F(ConfigurationFileTest, UploadThatCannotBeStoredIsAnswered) {
    // The directory's place is taken by a file.
    TempDirectory::Write(_directory.Path() + "/configuration", "not a directory");
    const FakeAdminContext context = Upload(NetList(""));
    ASSERT_EQ(context.sent.size(), 1u);
    EXPECT_EQ(context.sent[0].message.payload,
              (nlohmann::json{{"configuration", {{"error", "Error persisting file."}}}}));
    EXPECT_TRUE(_log.Contains("Error writing configuration file: " + Directory() + "configuration.nlx", "ERROR"));
    EXPECT_TRUE(_log.Contains("Error writing file to disk.", "ERROR"));
}

TEST_F(ConfigurationFileTest, UploadWithoutBusAccessStillAnswersTheUnits) {
    FakeAdminContext context;
    const std::string text = NetList("<unit id=\"1\" userApplicationVersion=\"1.0\"/>");
    ws::ConfigurationUpload(Directory()).Handle(context, reinterpret_cast<const uint8_t*>(text.data()), text.size(), {});
    EXPECT_EQ(context.Types(), (std::vector<int>{0x80}));
}

}  // namespace
}  // namespace qel::supervisor
