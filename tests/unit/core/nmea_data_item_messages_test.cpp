// Fluid Level and Battery Status: their byte layouts, the frames they reject, and the commands that
// hand their values to the data-item collection.
#include "base/bad_raw_message_exception.h"
#include "base/message_parsing_not_implemented_exception.h"
#include "core/n2k/n2k_catalogue.h"
#include "core/n2k/nmea_data_item_parsers.h"
#include "core/nmea_data_item_collection.h"
#include "core/service_provider.h"
#include "core/ws/ws_message_parsers.h"
#include "support/fake_websocket.h"
#include "support/frame_builder.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel::core::n2k {
namespace {

using Bytes = std::vector<uint8_t>;

// The default source 0x17 is 23 in decimal, which is how the log lines checked below spell it.
// Destination 255 and single-frame transfer are fixed here, so the decoding tests can check that
// the parser copies them from the frame.
CanRawMessage DataItemRaw(uint32_t pgn, Bytes data, uint8_t source = 0x17) {
    return test::ReceivedFrame(pgn, std::move(data), source, 255, CanRawMessage::kSingleFrame);
}

// Byte 0 holds two numbers: the low four bits are the instance and the high four the fluid type,
// so 0x21 gives instance 1 and type 2. Level is a signed little-endian 16-bit count of 0.004 % and
// comes out in thousandths of a percent: 0x03E8 is 1000, times 4 is 4000. Capacity is an unsigned
// 32-bit count of tenths of a litre, divided down to whole litres, so 15 becomes 1.
TEST(NmeaFluidLevelParserTest, DecodesAndConverts) {
    struct Case {
        const char* name;
        Bytes data;
        uint8_t instance, fluidType;
        int32_t level;
        uint32_t capacity;
    };
    // The not-available row fixes that conversion goes on regardless of the special codes: 0x7FFF
    // is 32767, times 4 is 131068, and 0xFFFFFFFF divided by 10 is 429496729. Whether such a
    // number may be used is told by separate flags, tested further down.
    const Case cases[] = {
        {"4 % of 100 litres", {0x21, 0xE8, 0x03, 0xE8, 0x03, 0x00, 0x00, 0xFF}, 1, 2, 4000, 100},
        {"negative level", {0x00, 0xFF, 0xFF, 0, 0, 0, 0, 0}, 0, 0, -4, 0},
        {"1.5 litres round down", {0xF3, 0x00, 0x00, 15, 0, 0, 0, 0}, 3, 15, 0, 1},
        {"not-available codes converted as values", {0x00, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0, 131068,
         429496729},
        {"byte 7 is not needed", {0x12, 0x10, 0x27, 0x64, 0, 0, 0}, 2, 1, 40000, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<NmeaFluidLevel> fluid = NmeaFluidLevelParser().GetMessage(DataItemRaw(127505, c.data));
        EXPECT_EQ(fluid->instance, c.instance);
        EXPECT_EQ(fluid->fluidType, c.fluidType);
        EXPECT_EQ(fluid->level, c.level);
        EXPECT_EQ(fluid->capacity, c.capacity);
        EXPECT_EQ(fluid->sourceAddress, 0x17);
        EXPECT_EQ(fluid->destinationAddress, 255);
        EXPECT_EQ(fluid->transferMethod, CanRawMessage::kSingleFrame);
    }
}

// Voltage is multiplied by 10, current by 100 and temperature by 10, giving millivolts,
// milliamperes and millikelvins. In the first row 0x04B0 is 1200 and becomes 12000, 0xFFF6 is -10
// and becomes -1000, and 0x727E is 29310 and becomes 293100.
TEST(NmeaBatteryStatusParserTest, DecodesAndConverts) {
    struct Case {
        const char* name;
        Bytes data;
        uint8_t instance;
        // Both are 32 bits wide because the scaled values outgrow the 16-bit raw fields: the
        // lowest raw current, -32768, becomes -3276800.
        int32_t voltage, current;
        uint32_t temperature;
        uint8_t sequenceId;
    };
    // Unlike the fluid level, the instance takes the whole of byte 0, which the value 254 in the
    // last row shows.
    const Case cases[] = {
        {"12 V, -1 A, 20 C", {0x00, 0xB0, 0x04, 0xF6, 0xFF, 0x7E, 0x72, 0x07}, 0, 12000, -1000, 293100, 7},
        {"not-available codes converted as values", {0x03, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}, 3, 327670,
         3276700, 655350, 255},
        {"most negative", {0xFE, 0x00, 0x80, 0x00, 0x80, 0, 0, 0}, 254, -327680, -3276800, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<NmeaBatteryStatus> battery =
            NmeaBatteryStatusParser().GetMessage(DataItemRaw(127508, c.data));
        EXPECT_EQ(battery->batteryInstance, c.instance);
        EXPECT_EQ(battery->voltage, c.voltage);
        EXPECT_EQ(battery->current, c.current);
        EXPECT_EQ(battery->temperature, c.temperature);
        EXPECT_EQ(battery->sequenceId, c.sequenceId);
        EXPECT_EQ(battery->sourceAddress, 0x17);
    }
}

TEST(NmeaDataMessageParserTest, TheTopThreeCodesOfAFieldMarkItsValueAsNotAvailable) {
    // Not available, out of range and reserved are the three highest values of a field's type; the
    // value just below them, and the lowest, are values.
    struct Case {
        const char* name;
        Bytes data;
        // These are the expected availability flags, not the decoded numbers.
        bool level, capacity;
    };
    // Which codes are the highest depends on the field's type. Level is signed, so its top three
    // are 7FFD to 7FFF, while 8000 is its lowest value and FFFF is simply -1. Capacity is
    // unsigned, so FFFFFFFD to FFFFFFFF are special and 7FFFFFFF is an ordinary value. A check
    // with the wrong signedness would fail on the last two rows.
    const Case fluidCases[] = {
        {"values", {0x00, 0x10, 0x27, 0x64, 0, 0, 0}, true, true},
        {"level 7FFF, capacity FFFFFFFF", {0x00, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}, false, false},
        {"level 7FFE, capacity FFFFFFFE", {0x00, 0xFE, 0x7F, 0xFE, 0xFF, 0xFF, 0xFF}, false, false},
        {"level 7FFD, capacity FFFFFFFD", {0x00, 0xFD, 0x7F, 0xFD, 0xFF, 0xFF, 0xFF}, false, false},
        {"level 7FFC, capacity FFFFFFFC", {0x00, 0xFC, 0x7F, 0xFC, 0xFF, 0xFF, 0xFF}, true, true},
        {"level 8000, capacity 7FFFFFFF", {0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F}, true, true},
        {"level FFFF (-0.004 %)", {0x00, 0xFF, 0xFF, 0, 0, 0, 0}, true, true},
    };
    for (const Case& c : fluidCases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<NmeaFluidLevel> fluid = NmeaFluidLevelParser().GetMessage(DataItemRaw(127505, c.data));
        EXPECT_EQ(fluid->levelAvailable, c.level);
        EXPECT_EQ(fluid->capacityAvailable, c.capacity);
    }
    struct BatteryCase {
        const char* name;
        Bytes data;
        bool voltage, current, temperature;
    };
    // Each field has its own flag, so one missing sensor must not hide the others: the second row
    // loses only the temperature. Voltage and current are signed and end at 7FFF; temperature is
    // unsigned 16-bit and ends at FFFF, so the "just below" row uses 7FFC for the first two and
    // FFFC for the third.
    const BatteryCase batteryCases[] = {
        {"values", {0x00, 0xB0, 0x04, 0xF6, 0xFF, 0x7E, 0x72, 0x07}, true, true, true},
        {"no temperature sensor", {0x00, 0xB0, 0x04, 0xF6, 0xFF, 0xFF, 0xFF, 0x07}, true, true, false},
        {"all not available", {0x00, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}, false, false, false},
        {"all out of range", {0x00, 0xFE, 0x7F, 0xFE, 0x7F, 0xFE, 0xFF, 0x00}, false, false, false},
        {"all reserved", {0x00, 0xFD, 0x7F, 0xFD, 0x7F, 0xFD, 0xFF, 0x00}, false, false, false},
        {"just below", {0x00, 0xFC, 0x7F, 0xFC, 0x7F, 0xFC, 0xFF, 0x00}, true, true, true},
        {"signed -0.01 V and -0.1 A", {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}, true, true, true},
    };
    for (const BatteryCase& c : batteryCases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<NmeaBatteryStatus> battery =
            NmeaBatteryStatusParser().GetMessage(DataItemRaw(127508, c.data));
        EXPECT_EQ(battery->voltageAvailable, c.voltage);
        EXPECT_EQ(battery->currentAvailable, c.current);
        EXPECT_EQ(battery->temperatureAvailable, c.temperature);
    }
}

TEST(NmeaDataMessageParserTest, ShortFramesAreRejectedWithALogLine) {
    // The minimum lengths differ: fluid level needs 7 bytes, as its last byte is not read, and
    // battery status needs 8. Size 7 is therefore tried on the battery parser alone.
    for (size_t size = 0; size < 8; ++size) {
        SCOPED_TRACE(size);
        // A new capture for each size keeps the counts below from including lines logged in
        // earlier rounds.
        test::LogCapture logs;
        if (size < 7) {
            EXPECT_THROW(NmeaFluidLevelParser().GetMessage(DataItemRaw(127505, Bytes(size, 0xEE))),
                         base::BadRawMessageException);
        }
        EXPECT_THROW(NmeaBatteryStatusParser().GetMessage(DataItemRaw(127508, Bytes(size, 0xEE))),
                     base::BadRawMessageException);
        EXPECT_EQ(logs.Count("Malformed fluid level from address 23 (" + std::to_string(size) + " bytes)", "WARNING"),
                  size < 7 ? 1u : 0u);
        EXPECT_EQ(logs.Count("Malformed battery status from address 23 (" + std::to_string(size) + " bytes)",
                             "WARNING"),
                  1u);
    }
}

// Both messages are only received, so the building direction throws instead of returning a frame.
TEST(NmeaDataMessageParserTest, NeitherIsBuilt) {
    EXPECT_THROW(NmeaFluidLevelParser().GetRawMessage(NmeaFluidLevel{}), base::MessageParsingNotImplementedException);
    EXPECT_THROW(NmeaBatteryStatusParser().GetRawMessage(NmeaBatteryStatus{}),
                 base::MessageParsingNotImplementedException);
}

// The commands, registered by the core's bus catalogue, feeding a real collection whose web
// messages are recorded.
class NmeaDataCommandTest : public ::testing::Test {
protected:
    // The items are matched by instance and kind: for 127505 the primary instance is the fluid
    // instance and the secondary one the fluid type, so items 1 and 2 belong to instance 1 of type
    // 2. DataObject picks the value within the message: 0 is level and 1 capacity, or 0, 1 and 2
    // for voltage, current and temperature. The file has to be written before the collection loads
    // it.
    void SetUp() override {
        test::TempDirectory::Write(
            directory.File("dataitems.json"),
            R"([{"unique_n2k_id":"1","primaryDataInstance":"1","secondaryDataInstance":"2","DeviceInstance":"0","DataObject":"0","pgn":"127505"},)"
            R"({"unique_n2k_id":"2","primaryDataInstance":"1","secondaryDataInstance":"2","DeviceInstance":"0","DataObject":"1","pgn":"127505"},)"
            R"({"unique_n2k_id":"10","primaryDataInstance":"0","secondaryDataInstance":"255","DeviceInstance":"0","DataObject":"0","pgn":"127508"},)"
            R"({"unique_n2k_id":"11","primaryDataInstance":"0","secondaryDataInstance":"255","DeviceInstance":"0","DataObject":"1","pgn":"127508"},)"
            R"({"unique_n2k_id":"12","primaryDataInstance":"0","secondaryDataInstance":"255","DeviceInstance":"0","DataObject":"2","pgn":"127508"}])");
        serviceProvider = std::make_shared<ServiceProvider>(std::weak_ptr<ICommunicator>(),
                                                            std::weak_ptr<core::gateway::IQelCoreApiAdapter>());
        auto webParsers = std::make_shared<ws::WsParsingHandler>();
        ws::RegisterWebParsers(*webParsers);
        websocket = std::make_shared<test::FakeWebsocket>();
        websocket->Init(webParsers, nullptr, {}, {}, {}, {}, {}, {}, {});
        collection = std::make_shared<NmeaDataItemCollection>(serviceProvider, websocket,
                                                              directory.File("dataitems.json"));
        collection->LoadN2KDataDescriptionFile();

        parsers = std::make_shared<ICommunicator::ParsingHandler>();
        RegisterN2kParsers(*parsers);
        commands = std::make_shared<ICommunicator::CommandHandler>(parsers);
        N2kCommandCollaborators collaborators;
        // Only the collection is supplied, as the commands tested here need nothing else. The last
        // test drops the fixture's own pointer and expects updates to stop, which holds only as
        // long as the registered commands do not keep the collection alive themselves.
        collaborators.dataItemCollection = collection;
        RegisterN2kCommands(*commands, collaborators);
    }

    // (item id, format, value) of every stats update sent, in order.
    std::vector<std::tuple<int, int, int32_t>> Sent() const {
        // Payload layout, little-endian: item id in bytes 0 and 1, status in byte 2, format in
        // bytes 3 and 4, value in bytes 5 to 8. The status is left out of the tuple and is checked
        // directly by the test that needs it.
        std::vector<std::tuple<int, int, int32_t>> stats;
        for (const auto& sent : websocket->sent) {
            const Bytes& d = sent.raw.data;
            // This has to be an EXPECT, since the fatal ASSERT macros of GoogleTest can only be
            // used in functions returning void.
            EXPECT_EQ(sent.raw.messagecmd, 1);
            // The top byte is widened to unsigned before the shift, because 0xFF shifted by 24
            // does not fit in an int. The value -1000 arrives as 18 FC FF FF and becomes negative
            // again through the final cast.
            stats.emplace_back(d[0] | d[1] << 8, d[3] | d[4] << 8,
                               static_cast<int32_t>(d[5] | d[6] << 8 | d[7] << 16 | static_cast<uint32_t>(d[8]) << 24));
        }
        return stats;
    }

    // Declared first and therefore destroyed last, after the collection that was given a path
    // inside it.
    test::TempDirectory directory;
    std::shared_ptr<ServiceProvider> serviceProvider;
    std::shared_ptr<test::FakeWebsocket> websocket;
    std::shared_ptr<NmeaDataItemCollection> collection;
    std::shared_ptr<ICommunicator::ParsingHandler> parsers;
    std::shared_ptr<ICommunicator::CommandHandler> commands;
};

TEST_F(NmeaDataCommandTest, BatteryStatusUpdatesVoltageCurrentAndTemperatureInThatOrder) {
    commands->HandleMessage(DataItemRaw(127508, {0x00, 0xB0, 0x04, 0xF6, 0xFF, 0x7E, 0x72, 0x07}));
    // One frame gives three updates, each with the format number of its quantity: 27, 6 and 22.
    // The sequence id, 7 here, leads to no update.
    EXPECT_EQ(Sent(), (std::vector<std::tuple<int, int, int32_t>>{{10, 27, 12000}, {11, 6, -1000}, {12, 22, 293100}}));
    EXPECT_EQ(collection->FindItem(12)->source, 0x17);
}

TEST_F(NmeaDataCommandTest, FluidLevelUpdatesLevelAndCapacityOfItsInstanceAndType) {
    commands->HandleMessage(DataItemRaw(127505, {0x21, 0xE8, 0x03, 0xE8, 0x03, 0x00, 0x00, 0xFF}));
    // This frame has the two halves of byte 0 swapped compared with the first. No item has primary
    // instance 2 and secondary 1, so it sends nothing; a parser or command that confused instance
    // and type would fail here.
    commands->HandleMessage(DataItemRaw(127505, {0x12, 0xE8, 0x03, 0xE8, 0x03, 0x00, 0x00, 0xFF}));  // type 1, instance 2
    EXPECT_EQ(Sent(), (std::vector<std::tuple<int, int, int32_t>>{{1, 14, 4000}, {2, 28, 100}}));
}

TEST_F(NmeaDataCommandTest, ValuesMarkedNotAvailableAreNotShown) {
    // A battery without a temperature sensor after one with; a tank sender without a level.
    commands->HandleMessage(DataItemRaw(127508, {0x00, 0xB0, 0x04, 0xF6, 0xFF, 0x7E, 0x72, 0x07}));
    // Temperature is now FFFF, which the parser still converts to 655350. That number must not
    // reach the web side.
    commands->HandleMessage(DataItemRaw(127508, {0x00, 0xB0, 0x04, 0xF6, 0xFF, 0xFF, 0xFF, 0x08}));
    commands->HandleMessage(DataItemRaw(127505, {0x21, 0xE8, 0x03, 0xE8, 0x03, 0x00, 0x00, 0xFF}));
    commands->HandleMessage(DataItemRaw(127505, {0x21, 0xFF, 0x7F, 0xE8, 0x03, 0x00, 0x00, 0xFF}));
    // An unavailable value still causes an update, but one that repeats the last good number:
    // 293100 for the temperature and 4000 for the level. Only the status byte tells a repeated
    // number from a new one.
    const std::vector<std::tuple<int, int, int32_t>> expected = {
        {10, 27, 12000}, {11, 6, -1000}, {12, 22, 293100},  // the first battery status
        {10, 27, 12000}, {11, 6, -1000}, {12, 22, 293100},  // the second: temperature without data
        {1, 14, 4000},   {2, 28, 100},                      // the tank
        {1, 14, 4000},   {2, 28, 100},                      // level without data
    };
    EXPECT_EQ(Sent(), expected);
    // Entry 5 is the temperature of the second battery status and entry 8 the level of the second
    // tank frame. 0x80 marks them as without data, while their neighbours from the same frames
    // stay at 0.
    const std::vector<uint8_t> statuses = {0, 0, 0, 0, 0, 0x80, 0, 0, 0x80, 0};
    // The sizes must agree before the loop indexes both lists, hence the ASSERT.
    ASSERT_EQ(websocket->sent.size(), statuses.size());
    for (size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(websocket->sent[i].raw.data[2], statuses[i]) << i;
    }
}

TEST_F(NmeaDataCommandTest, ShortFramesAndAGoneCollectionUpdateNothing) {
    {
        test::LogCapture logs;
        // Each frame is one byte below its parser's minimum of 7 and 8. The parser's exception
        // does not leave HandleMessage: each failure shows up as one warning from the parser and
        // one error from the command handling.
        commands->HandleMessage(DataItemRaw(127505, Bytes(6, 0)));
        commands->HandleMessage(DataItemRaw(127508, Bytes(7, 0)));
        EXPECT_EQ(logs.Count("Malformed", "WARNING"), 2u);
        EXPECT_EQ(logs.Count("Error executing command", "ERROR"), 2u);
    }
    // From here the command finds no collection. A well-formed frame must then pass without an
    // error in the log, so a fresh capture is used that does not hold the two errors above.
    collection.reset();
    test::LogCapture logs;
    commands->HandleMessage(DataItemRaw(127508, {0x00, 0xB0, 0x04, 0xF6, 0xFF, 0x7E, 0x72, 0x07}));
    EXPECT_TRUE(logs.Messages("ERROR").empty());
    // Nothing was sent in either half of the test, as the websocket's record is never cleared
    // between them.
    EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace qel::core::n2k
