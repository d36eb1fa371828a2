// Heartbeat, product information and configuration information in bytes, the dummy reply to
// requests for PGN 126720, and the core's record of the product information of other nodes.
#include "base/bad_raw_message_exception.h"
#include "base/message_parsing_not_implemented_exception.h"
#include "core/arvelo_device.h"
#include "core/n2k/arvelo_dummy_reply_parser.h"
#include "core/n2k/n2k_catalogue.h"
#include "core/n2k/nmea_node_information_parsers.h"
#include "core/nmea_device.h"
#include "core/service_provider.h"
#include "support/fake_communicator.h"
#include "support/frame_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qel::core::n2k {
namespace {

using Bytes = std::vector<uint8_t>;

CanRawMessage Raw(uint32_t pgn, Bytes data, uint8_t source = 0x30) {
    return test::ReceivedFrame(pgn, std::move(data), source, CanRawMessage::kGlobalAddress, CanRawMessage::kSingleFrame);
}

NmeaProductInformation::Text Text(const std::string& text, uint8_t fill) {
    NmeaProductInformation::Text out;
    out.fill(fill);
    std::copy(text.begin(), text.end(), out.begin());
    return out;
}

// A product information frame: version 2100, product code 0x1234, four texts padded with 0xFF,
// certification level 2, load equivalency 3.
Bytes ProductInformationBytes() {
    Bytes data = {0x34, 0x08, 0x34, 0x12};
    for (const char* text : {"Bilge panel", "Ver:1.2.3", "100", "98765"}) {
        const auto field = Text(text, 0xFF);
        data.insert(data.end(), field.begin(), field.end());
    }
    data.push_back(2);
    data.push_back(3);
    return data;
}

// --- heartbeat --------------------------------------------------------------------------------

struct HeartbeatCase {
    uint16_t interval;
    uint8_t counter;
    uint8_t class1;
    uint8_t class2;
    uint8_t equipment;
    Bytes bytes;
};

TEST(NmeaHeartbeatTest, BuildsAndDecodesTheEightBytes) {
    const std::vector<HeartbeatCase> cases = {
        {60000, 5, 1, 3, 0, {0x60, 0xEA, 0x05, 0xCD, 0xFF, 0xFF, 0xFF, 0xFF}},
        {60000, 0, 0, 3, 0, {0x60, 0xEA, 0x00, 0xCC, 0xFF, 0xFF, 0xFF, 0xFF}},
        {1000, 255, 2, 0, 3, {0xE8, 0x03, 0xFF, 0xF2, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const HeartbeatCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.counter));
        NmeaHeartbeat heartbeat;
        heartbeat.destinationAddress = 7;
        heartbeat.transferMethod = CanRawMessage::kFastPacket;
        heartbeat.transmitInterval = c.interval;
        heartbeat.sequenceCounter = c.counter;
        heartbeat.class1CanState = c.class1;
        heartbeat.class2CanState = c.class2;
        heartbeat.equipmentStatus = c.equipment;
        const auto raw = NmeaHeartbeatParser().GetRawMessage(heartbeat);
        EXPECT_EQ(raw->pgn, 126993u);
        EXPECT_EQ(raw->destinationAddress, 255);
        EXPECT_EQ(raw->transferMethod, CanRawMessage::kSingleFrame);
        EXPECT_EQ(raw->priority, 7u);
        EXPECT_EQ(raw->data, c.bytes);

        const auto decoded = NmeaHeartbeatParser().GetMessage(Raw(126993, c.bytes, 0x42));
        EXPECT_EQ(decoded->senderAddress, 0x42);
        EXPECT_EQ(decoded->transmitInterval, c.interval);
        EXPECT_EQ(decoded->sequenceCounter, c.counter);
        EXPECT_EQ(decoded->class1CanState, c.class1);
        EXPECT_EQ(decoded->class2CanState, c.class2);
        EXPECT_EQ(decoded->equipmentStatus, c.equipment);
    }
}

TEST(NmeaHeartbeatTest, StatesAreKeptToTwoBitsAndShortFramesRefused) {
    NmeaHeartbeat heartbeat;
    heartbeat.class1CanState = 0xFF;
    heartbeat.class2CanState = 0xFF;
    heartbeat.equipmentStatus = 0xFF;
    EXPECT_EQ(NmeaHeartbeatParser().GetRawMessage(heartbeat)->data[3], 0xFF);
    heartbeat.class1CanState = 4;
    heartbeat.class2CanState = 4;
    heartbeat.equipmentStatus = 4;
    EXPECT_EQ(NmeaHeartbeatParser().GetRawMessage(heartbeat)->data[3], 0xC0);

    EXPECT_THROW(NmeaHeartbeatParser().GetMessage(Raw(126993, {0x60, 0xEA, 0x05})), base::BadRawMessageException);
    EXPECT_EQ(NmeaHeartbeatParser().GetMessage(Raw(126993, {0x60, 0xEA, 0x05, 0xCD}))->class2CanState, 3);
}

// --- product information ----------------------------------------------------------------------

TEST(NmeaProductInformationTest, DecodesAndBuildsTheSame134Bytes) {
    const Bytes bytes = ProductInformationBytes();
    ASSERT_EQ(bytes.size(), 134u);
    const auto decoded = NmeaProductInformationParser().GetMessage(Raw(126996, bytes));
    EXPECT_EQ(decoded->nmea2000Version, 2100);
    EXPECT_EQ(decoded->productCode, 0x1234);
    EXPECT_EQ(decoded->modelId, Text("Bilge panel", 0xFF));  // the padding is kept as sent
    EXPECT_EQ(decoded->softwareVersionCode, Text("Ver:1.2.3", 0xFF));
    EXPECT_EQ(decoded->modelVersion, Text("100", 0xFF));
    EXPECT_EQ(decoded->modelSerialCode, Text("98765", 0xFF));
    EXPECT_EQ(decoded->certificationLevel, 2);
    EXPECT_EQ(decoded->loadEquivalency, 3);

    decoded->destinationAddress = 0x30;
    decoded->transferMethod = CanRawMessage::kSingleFrame;
    const auto raw = NmeaProductInformationParser().GetRawMessage(*decoded);
    EXPECT_EQ(raw->destinationAddress, 255);
    EXPECT_EQ(raw->transferMethod, CanRawMessage::kFastPacket);
    EXPECT_EQ(raw->priority, 6u);  // the NMEA 2000 default of the product information
    EXPECT_EQ(raw->data, bytes);
}

TEST(NmeaProductInformationTest, ShortFramesAreRefused) {
    Bytes bytes = ProductInformationBytes();
    bytes.pop_back();
    EXPECT_THROW(NmeaProductInformationParser().GetMessage(Raw(126996, bytes)), base::BadRawMessageException);
}

// --- configuration information and dummy reply ------------------------------------------------

TEST(NmeaConfigurationInformationTest, IsThirtyThreeFixedBytesForEveryNode) {
    NmeaConfigurationInformation configuration;
    configuration.destinationAddress = 0x30;
    const auto raw = NmeaConfigurationInformationParser().GetRawMessage(configuration);
    EXPECT_EQ(raw->pgn, 126998u);
    EXPECT_EQ(raw->destinationAddress, 255);
    EXPECT_EQ(raw->transferMethod, CanRawMessage::kFastPacket);
    EXPECT_EQ(raw->priority, 6u);
    const std::string expected = std::string("\x0B\x01") + "WebServer" + "\x0B\x01" + "         " + "\x0B\x01" +
                                 "QUARNDELL";
    EXPECT_EQ(raw->data, Bytes(expected.begin(), expected.end()));
    EXPECT_THROW(NmeaConfigurationInformationParser().GetMessage(Raw(126998, raw->data)),
                 base::MessageParsingNotImplementedException);
}

TEST(ArveloDummyReplyTest, CarriesThePgnInTheMessageIdField) {
    ArveloDummyReply reply;
    reply.destinationAddress = 0x30;
    const auto raw = ArveloDummyReplyParser().GetRawMessage(reply);
    EXPECT_EQ(raw->pgn, 126720u);
    EXPECT_EQ(raw->destinationAddress, 255);
    EXPECT_EQ(raw->transferMethod, CanRawMessage::kFastPacket);
    EXPECT_EQ(raw->priority, 7u);
    EXPECT_EQ(raw->data, (Bytes{kManufacturerWord & 0xFF, kManufacturerWord >> 8, 0xFF, 0xFF, 0x00, 0xEF, 0x01, 0x0F,
                                0xFF, 0x00, 0x00}));
}

// --- the core's record of other nodes ---------------------------------------------------------

class NmeaProductInformationCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterN2kParsers(*parsers);
        communicator->SetParsingHandler(parsers);
        N2kCommandCollaborators collaborators;
        collaborators.communicator = communicator;
        collaborators.serviceProvider = serviceProvider;
        RegisterN2kCommands(*commands, collaborators);
    }

    std::shared_ptr<ICommunicator::ParsingHandler> parsers = std::make_shared<ICommunicator::ParsingHandler>();
    std::shared_ptr<ICommunicator::CommandHandler> commands = std::make_shared<ICommunicator::CommandHandler>(parsers);
    std::shared_ptr<test::FakeCommunicator> communicator = std::make_shared<test::FakeCommunicator>();
    std::shared_ptr<ServiceProvider> serviceProvider =
        std::make_shared<ServiceProvider>(communicator, std::weak_ptr<gateway::IQelCoreApiAdapter>());
};

TEST_F(NmeaProductInformationCommandTest, NewAddressGetsARecordWithTheInformation) {
    commands->HandleMessage(Raw(126996, ProductInformationBytes(), 0x30));
    ASSERT_EQ(serviceProvider->GetDevices().count(0x30), 1u);
    const NmeaDevice& device = serviceProvider->GetDevices().at(0x30);
    EXPECT_TRUE(device.productInformationReceived);
    EXPECT_FALSE(device.claimed);
    EXPECT_EQ(device.uniqueNumber, 0u);
    EXPECT_EQ(device.manufacturerCode, 0);
    EXPECT_EQ(device.address, 0x30);
    EXPECT_EQ(device.nmea2000Version, 2100);
    EXPECT_EQ(device.productCode, 0x1234);
    EXPECT_EQ(device.modelId, Text("Bilge panel", 0xFF));
    EXPECT_EQ(device.modelSerialCode, Text("98765", 0xFF));
    EXPECT_EQ(device.certificationLevel, 2);
    EXPECT_EQ(device.loadEquivalency, 3);
    EXPECT_TRUE(communicator->Sent().empty());
}

TEST_F(NmeaProductInformationCommandTest, RefreshesAModuleRecordAndKeepsItsName) {
    NmeaDevice& device = serviceProvider->GetOrCreateDevice(0x31);
    device.claimed = true;
    device.uniqueNumber = 77;
    device.arveloDevice = std::make_shared<ArveloDevice>();
    const auto before = std::chrono::steady_clock::now();
    device.arveloDevice->timeStamp = before - std::chrono::hours(1);
    device.lastSeen = before - std::chrono::hours(1);

    commands->HandleMessage(Raw(126996, ProductInformationBytes(), 0x31));
    EXPECT_GE(device.arveloDevice->timeStamp, before);
    EXPECT_GE(device.lastSeen, before);
    EXPECT_TRUE(device.claimed);
    EXPECT_EQ(device.uniqueNumber, 77u);
    EXPECT_TRUE(device.productInformationReceived);
}

TEST_F(NmeaProductInformationCommandTest, ShortFrameOrGoneTrackerChangesNothing) {
    Bytes shortFrame = ProductInformationBytes();
    shortFrame.resize(100);
    commands->HandleMessage(Raw(126996, shortFrame, 0x32));
    EXPECT_EQ(serviceProvider->GetDevices().count(0x32), 0u);

    serviceProvider.reset();
    commands->HandleMessage(Raw(126996, ProductInformationBytes(), 0x33));  // no crash, nothing to record in
}

TEST_F(NmeaProductInformationCommandTest, ReceivedHeartbeatsHaveNoCoreCommand) {
    commands->HandleMessage(Raw(126993, {0x60, 0xEA, 0x05, 0xCD, 0xFF, 0xFF, 0xFF, 0xFF}, 0x34));
    EXPECT_EQ(serviceProvider->GetDevices().count(0x34), 0u);
    EXPECT_TRUE(communicator->Sent().empty());
}

}  // namespace
}  // namespace qel::core::n2k
