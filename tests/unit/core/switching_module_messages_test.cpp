// The switching modules' status report and production parameters, the module configuration message
// and the dummy reply: acceptance, byte layouts both ways, malformed frames, and what the status
// report and production parameter commands do to the module records and the production data.
#include "base/bad_raw_message_exception.h"
#include "base/message_command_handler.h"
#include "base/message_parsing_handler.h"
#include "base/message_parsing_not_implemented_exception.h"
#include "base/product_info.h"
#include "core/arvelo_device.h"
#include "core/n2k/arvelo_bootloading_message_parser.h"
#include "core/n2k/arvelo_dummy_reply_parser.h"
#include "core/n2k/arvelo_io_status_report_command.h"
#include "core/n2k/arvelo_io_status_report_parser.h"
#include "core/n2k/arvelo_production_params_command.h"
#include "core/n2k/arvelo_production_params_parser.h"
#include "core/n2k/configuration/arvelo_configuration_message_parser.h"
#include "core/production_data.h"
#include "core/service_provider.h"
#include "support/fake_io_status_service.h"
#include "support/log_capture.h"
#include "support/proprietary_frames.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qel::core::n2k {
namespace {

using test::Bytes;
using test::BuiltHeaderBytes;
using test::Concat;
using test::LogCapture;
using test::ProprietaryFrame;
using test::ProprietaryHeaderBytes;
using ParsingHandler = base::MessageParsingHandler<CanRawMessage>;
using CommandHandler = base::MessageCommandHandler<CanRawMessage>;

// The channel count travels in byte 10, where other messages have their sub-id, so it is passed as
// the sub-id argument. The reports then start at byte 11.
Bytes StatusReport(uint8_t count, const Bytes& reports, uint8_t unit = 0x05) {
    return Concat(ProprietaryHeaderBytes(ArveloIoStatusReport::kMessageId, count, unit, 0xFF), reports);
}

// The payload begins with the item count at byte 11. The unit is left at the helper's default,
// which the parser tests read back as source unit 0x05.
Bytes ProductionFrame(const Bytes& payload) {
    return Concat(ProprietaryHeaderBytes(ArveloProductionParams::kMessageId, ArveloProductionParams::kSubId), payload);
}

// ---- Acceptance --------------------------------------------------------------------------------

TEST(SwitchingModuleAcceptanceTest, EachFrameIsTakenByItsOwnParserOnly) {
    const ArveloIoStatusReportParser status;
    const ArveloProductionParamsParser production;
    const ArveloConfigurationMessageParser configuration;
    const ArveloDummyReplyParser dummy;
    const ArveloBootloadingMessageParser bootloading;

    Bytes otherMaker = StatusReport(0, {});
    // Flipping one bit in the high byte of the manufacturer word is enough to make the frame
    // foreign; id and length stay valid.
    otherMaker[1] ^= 0x01;
    Bytes tenBytes = StatusReport(0, {});
    // An empty status report is exactly the 11 header bytes, so dropping one leaves a header that
    // is just too short to be examined.
    tenBytes.pop_back();
    struct Case {
        const char* name;
        Bytes data;
        bool status, production, configuration, dummy;
    };
    // Acceptance looks at the header alone: the report with count 200 is taken although no channel
    // entry follows, and such a frame is refused later, in GetMessage. Because byte 10 is a count
    // there, the status parser must not filter on it, while the production parser must, since
    // sub-id 3 is declined.
    const std::vector<Case> cases = {
        {"status report, no channels", StatusReport(0, {}), true, false, false, false},
        {"status report, byte 10 is a count", StatusReport(200, {}), true, false, false, false},
        {"production parameters", ProductionFrame({0}), false, true, false, false},
        {"production, another sub-id", Concat(ProprietaryHeaderBytes(100700, 3), {0}), false, false, false, false},
        {"configuration sub-id 2", Concat(ProprietaryHeaderBytes(100400, 2), Bytes(9, 0)), false, false, true, false},
        {"configuration sub-id 9", ProprietaryHeaderBytes(100400, 9), false, false, true, false},
        {"id 100301, any sub-id", ProprietaryHeaderBytes(100301, 77), false, false, false, true},
        {"a dummy reply's own frame", ProprietaryHeaderBytes(126720, 0), false, false, false, false},
        {"bootloader request", Concat(ProprietaryHeaderBytes(200100, 176), {0xFF}), false, false, false, false},
        {"another maker", otherMaker, false, false, false, false},
        {"10 bytes", tenBytes, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CanRawMessage raw = ProprietaryFrame(c.data);
        EXPECT_EQ(status.CanParse(raw), c.status);
        EXPECT_EQ(production.CanParse(raw), c.production);
        EXPECT_EQ(configuration.CanParse(raw), c.configuration);
        EXPECT_EQ(dummy.CanParse(raw), c.dummy);
        // The bootloading parser has no column in the table; its one accepted case is picked by
        // name, so renaming that row makes this check fail. The std::string makes it a comparison
        // of text and not of pointers.
        EXPECT_EQ(bootloading.CanParse(raw), c.name == std::string("bootloader request"));
    }
    // All four share one PGN, so nothing but CanParse separates them in the registry.
    for (const uint32_t pgn : {status.GetPgn(), production.GetPgn(), configuration.GetPgn(), dummy.GetPgn()}) {
        EXPECT_EQ(pgn, kProprietaryPgn);
    }
}

TEST(SwitchingModuleAcceptanceTest, DirectionsThatAreNotTravelledThrow) {
    EXPECT_THROW(ArveloIoStatusReportParser().GetRawMessage(ArveloIoStatusReport{}),
                 base::MessageParsingNotImplementedException);
    EXPECT_THROW(ArveloProductionParamsParser().GetRawMessage(ArveloProductionParams{}),
                 base::MessageParsingNotImplementedException);
    // Written as try and catch, not EXPECT_THROW, because the text of the exception is checked
    // too. Without a throw, ADD_FAILURE reports it; an exception of another type leaves the test
    // body and fails the test.
    try {
        ArveloDummyReplyParser().GetMessage(ProprietaryFrame(ProprietaryHeaderBytes(100301, 0)));
        ADD_FAILURE() << "the dummy reply is never parsed";
    } catch (const base::MessageParsingNotImplementedException& e) {
        EXPECT_NE(std::string(e.what()).find("function GetMessage"), std::string::npos) << e.what();
    }
}

// ---- Status report -----------------------------------------------------------------------------

TEST(ArveloIoStatusReportParserTest, ReadsReportsOfEveryLength) {
    // What one channel report should yield: its four header bytes are length, number, second byte
    // and status, and the length itself is not kept in the message.
    struct Channel {
        uint32_t number, second, status;
        // Holds length minus 5 bytes, at least none and at most ten. Length 6 gives one, length 20
        // would give 15 but keeps ten, and length 3 gives none.
        Bytes values;
    };
    struct Case {
        const char* name;
        uint8_t count;
        Bytes reports;
        std::vector<Channel> expected;
    };
    // The length byte also says where the next report starts. With length 3, the first report's
    // status 0x01 at offset 3 doubles as the second report's length. With length 0 the position
    // does not move, and the announced count is what ends the loop. The last byte of a report is
    // never read, so it may be absent from the final one.
    const std::vector<Case> cases = {
        {"no channels", 0, {}, {}},
        {"no channels, trailing bytes unread", 0, {9, 9, 9}, {}},
        {"length 5 carries no value bytes", 1, {5, 3, 0xA0, 0x01, 0xEE}, {{3, 0xA0, 0x01, {}}}},
        {"length 6 carries one", 1, {6, 4, 0, 0x02, 0x37, 0xEE}, {{4, 0, 0x02, {0x37}}}},
        {"length 20 keeps ten, the next report starts 20 bytes on",
         2,
         Concat({20, 7, 1, 0x81, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xEE}, {5, 8, 2, 0x00, 0xEE}),
         {{7, 1, 0x81, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, {8, 2, 0x00, {}}}},
        {"length 3: channel and status still read, the next report starts 3 bytes on",
         2,
         {3, 9, 0x11, 0x01, 12, 0x22, 0x02, 0xEE},
         {{9, 0x11, 0x01, {}}, {12, 0x22, 0x02, {}}}},
        {"length 0: the same report is read again", 2, {0, 6, 0x33, 0x04}, {{6, 0x33, 0x04, {}}, {6, 0x33, 0x04, {}}}},
        {"the last report's final byte may be missing", 1, {6, 4, 0, 0x02, 0x37}, {{4, 0, 0x02, {0x37}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = ArveloIoStatusReportParser().GetMessage(
            ProprietaryFrame(StatusReport(c.count, c.reports, 0x07), 0x31, 0xFF));
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->sourceAddress, 0x31);
        EXPECT_EQ(message->destinationAddress, 0xFF);
        EXPECT_EQ(message->transferMethod, CanRawMessage::kFastPacket);
        EXPECT_EQ(message->sourceUnit, 0x07);
        EXPECT_EQ(message->destinationUnit, 0xFF);
        // Fatal, because the loop below indexes both lists by the expected size.
        ASSERT_EQ(message->channels.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(message->channels[i].channelNumber, c.expected[i].number);
            EXPECT_EQ(message->channels[i].secondHeaderByte, c.expected[i].second);
            EXPECT_EQ(message->channels[i].status, c.expected[i].status);
            EXPECT_EQ(message->channels[i].values, c.expected[i].values);
        }
    }
}

TEST(ArveloIoStatusReportParserTest, ReportsThatRunPastTheFrameRejectItWhole) {
    struct Case {
        const char* name;
        uint8_t count;
        Bytes reports;
        std::string reason;
    };
    // A report needs its four header bytes and then the value bytes that are kept. Length 8 asks
    // for three and the frame has two. Length 30 needs ten and finds them, but places the next
    // report at offset 30 of a 14-byte payload. In the two-report cases the first report is
    // readable, yet the frame is still refused as a whole.
    const std::vector<Case> cases = {
        {"one report announced, none there", 1, {}, "frame ends before the header of a channel report"},
        {"header bytes cut short", 1, {5, 1, 0}, "frame ends before the header of a channel report"},
        {"kept value bytes cut short", 1, {8, 1, 0, 1, 0xAA, 0xBB}, "frame ends before the value bytes of a channel report"},
        {"second report past the end", 2, {5, 1, 0, 1, 0xEE, 5, 2},
         "frame ends before the header of a channel report"},
        {"a long first report leaves no room for the second", 2, {30, 1, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         "frame ends before the header of a channel report"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ExpectRejected<ArveloIoStatusReportParser>(StatusReport(c.count, c.reports), "module status report",
                                                         c.reason);
    }
}

// ---- Production parameters ---------------------------------------------------------------------

std::vector<uint32_t> Values(const ArveloProductionParams& p) {
    return {p.serialNumber,    p.productCode,      p.productVersion,   p.securityCode,
            p.pukCode,         p.productionDate,   p.batchNumber,      p.laminateVersion,
            p.componentVersion, p.channelArmament, p.numberOfChannels, p.unitArmament};
}

TEST(ArveloProductionParamsParserTest, ReadsTaggedItemsOfBothSizes) {
    // The leading 12 is the item count. Tags 10 and 11 carry one byte, the other tags four bytes
    // in little-endian order.
    Bytes everyTag = {12};
    for (uint8_t tag = 1; tag <= 12; ++tag) {
        everyTag.push_back(tag);
        if (tag == 10 || tag == 11) {
            // Gives 0xAA for tag 10 and 0xAB for tag 11, so the two one-byte items cannot be
            // mistaken for each other.
            everyTag.push_back(static_cast<uint8_t>(0xA0 + tag));
        } else {
            // The top bit is set, so a value assembled with sign trouble would show, and the tag
            // in the low byte reveals any mix-up between fields.
            everyTag.insert(everyTag.end(), {tag, 0x00, 0x01, 0x80});  // 0x80010000 + tag
        }
    }
    struct Case {
        const char* name;
        Bytes payload;
        std::vector<uint32_t> values;  // in the order of Values()
    };
    // Fields without an item come out as 0. An unknown tag stops the reading instead of being
    // skipped, as its value size is not known: in the tag 13 case, tag 11 has already given 4, but
    // the item with tag 10 behind it is not reached. The announced count limits the reading too,
    // so bytes after the last item are ignored.
    const std::vector<Case> cases = {
        {"product code and number of channels", {2, 2, 0x10, 0x00, 0x00, 0x00, 11, 0x08},
         {0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0}},
        {"every tag",
         everyTag,
         {0x80010001, 0x80010002, 0x80010003, 0x80010004, 0x80010005, 0x80010006, 0x80010007, 0x80010008, 0x80010009,
          0xAA, 0xAB, 0x8001000C}},
        {"no items", {0}, std::vector<uint32_t>(12, 0)},
        {"fewer items than announced bytes: the rest is not read", {1, 1, 0xE8, 0x03, 0, 0, 2, 9, 9, 9, 9},
         {1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"tag 13 ends the reading", {3, 11, 4, 13, 7, 0, 0, 0, 10, 5}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0}},
        {"tag 0 ends the reading, even with nothing after it", {2, 0}, std::vector<uint32_t>(12, 0)},
        {"a repeated tag keeps its last value", {2, 3, 1, 0, 0, 0, 3, 2, 0, 0, 0}, {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = ArveloProductionParamsParser().GetMessage(ProprietaryFrame(ProductionFrame(c.payload)));
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(Values(*message), c.values);
        EXPECT_EQ(message->sourceUnit, 0x05);
        EXPECT_EQ(message->sourceAddress, 0x21);
    }
}

TEST(ArveloProductionParamsParserTest, ItemsThatRunPastTheFrameRejectItWhole) {
    struct Case {
        const char* name;
        Bytes payload;
        std::string reason;
    };
    // One case for each read that can run out: the count, a tag, a four-byte value and a one-byte
    // value. In the last case the first item, tag 10 with value 1, is complete, but tag 12 has two
    // of its four bytes, and the whole frame is refused.
    const std::vector<Case> cases = {
        {"no item count", {}, "frame ends before the item count"},
        {"item announced, none there", {1}, "frame ends before an item tag"},
        {"four-byte value cut short", {1, 1, 0xE8, 0x03, 0x00}, "frame ends before a four-byte item value"},
        {"one-byte value missing", {1, 10}, "frame ends before a one-byte item value"},
        {"second item cut short", {2, 10, 1, 12, 1, 2}, "frame ends before a four-byte item value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ExpectRejected<ArveloProductionParamsParser>(ProductionFrame(c.payload), "production parameters",
                                                           c.reason);
    }
}

// ---- Configuration message and dummy reply -----------------------------------------------------

TEST(ArveloConfigurationMessageParserTest, BuildsEntriesInKeyOrder) {
    struct Case {
        const char* name;
        uint8_t subId;
        uint8_t destinationUnit;
        uint32_t serialNumber;
        uint8_t productCode;
        // The map keeps its keys sorted, and this gives the order on the wire whatever the order
        // of insertion: 9, 2, 4 are sent as 2, 4, 9.
        std::map<uint8_t, Bytes> entries;
        Bytes payload;  // from byte 11
    };
    // The payload is the product code, the serial number in four little-endian bytes, the entry
    // count and then the entries. An entry's length byte counts itself and the key: key 1 with one
    // byte 7 becomes 3, 1, 7, and the empty entry with key 2 becomes 2, 2. Serial 1000 is 0x3E8,
    // hence E8 03 00 00.
    const std::vector<Case> cases = {
        {"unit id 7 for serial 1000, product code 0x0123",
         2, 0xFF, 1000, 0x23, {{1, {7}}},
         {0x23, 0xE8, 0x03, 0x00, 0x00, 0x01, 0x03, 0x01, 0x07}},
        {"no entries", 5, 0xFF, 0x12345678, 0x01, {}, {0x01, 0x78, 0x56, 0x34, 0x12, 0x00}},
        {"entries in ascending key order, an empty one among them",
         3, 0x23, 1, 0xC9, {{9, {0xAA, 0xBB}}, {2, {}}, {4, {1, 2, 3}}},
         {0xC9, 1, 0, 0, 0, 3, 2, 2, 5, 4, 1, 2, 3, 4, 9, 0xAA, 0xBB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArveloConfigurationMessage message;
        message.subId = c.subId;
        message.destinationUnit = c.destinationUnit;
        message.destinationAddress = 0x40;  // not used: the destination unit byte chooses the address
        message.serialNumber = c.serialNumber;
        message.productCode = c.productCode;
        message.entries = c.entries;
        const auto raw = ArveloConfigurationMessageParser().GetRawMessage(message);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->pgn, kProprietaryPgn);
        // The destination unit is used twice, as the bus address and in the header, so 0xFF
        // addresses every node and 0x23 a single one.
        EXPECT_EQ(raw->destinationAddress, c.destinationUnit);
        EXPECT_EQ(raw->transferMethod, CanRawMessage::kFastPacket);
        EXPECT_EQ(raw->priority, 7u);
        EXPECT_EQ(raw->data, Concat(BuiltHeaderBytes(100400, c.subId, 0xF0, c.destinationUnit), c.payload));
    }
}

TEST(ArveloConfigurationMessageParserTest, RefusesEntriesItsLengthBytesCannotDescribe) {
    ArveloConfigurationMessage longEntry;
    // Two bytes for length and key come on top, so 254 data bytes would need a length of 256, one
    // more than a byte can hold.
    longEntry.entries[1] = Bytes(254, 0);
    EXPECT_THROW(ArveloConfigurationMessageParser().GetRawMessage(longEntry), std::invalid_argument);
    longEntry.entries[1] = Bytes(253, 0);
    const auto raw = ArveloConfigurationMessageParser().GetRawMessage(longEntry);
    ASSERT_NE(raw, nullptr);
    // Byte 17 is the first entry's length: 11 header bytes, one for the product code, four for the
    // serial number and one for the count come before it. Here it is 253 + 2.
    EXPECT_EQ(raw->data[17], 255);  // the longest entry the length byte can carry

    ArveloConfigurationMessage manyEntries;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    // The 256 keys are all a byte can name, one more than the count byte can express.
    for (int key = 0; key < 256; ++key) {
        manyEntries.entries[static_cast<uint8_t>(key)] = {};
    }
    EXPECT_THROW(ArveloConfigurationMessageParser().GetRawMessage(manyEntries), std::invalid_argument);

    // Through the registry, as the bus interface builds it: nothing is built and the reason is logged.
    ParsingHandler registry;
    registry.RegisterParser<ArveloConfigurationMessageParser>();
    LogCapture logs;
    // The exception seen above does not reach the caller: the registry catches it, logs it and
    // returns null, so callers have to check the result.
    EXPECT_EQ(registry.GetRawMessage(manyEntries), nullptr);
    EXPECT_EQ(logs.Count("Error calling GetRawMessage() on specific message parser: module configuration with 256",
                         "ERROR"),
              1u);
}

TEST(ArveloConfigurationMessageParserTest, AReceivedFrameCarriesItsDestinationUnitOnly) {
    const auto message = ArveloConfigurationMessageParser().GetMessage(ProprietaryFrame(
        Concat(ProprietaryHeaderBytes(100400, 2, 0x09, 0x0C), {0x23, 0xE8, 0x03, 0, 0, 1, 3, 1, 7}), 0x44, 0x0C));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->sourceAddress, 0x44);
    EXPECT_EQ(message->destinationAddress, 0x0C);
    EXPECT_EQ(message->destinationUnit, 0x0C);
    // The frame names source unit 0x09 and sub-id 2, yet neither is taken over: the message keeps
    // 0xF0 and 0. The payload is not read either, so a received configuration cannot be inspected
    // through this message.
    EXPECT_EQ(message->sourceUnit, 0xF0);
    EXPECT_EQ(message->subId, 0);
    EXPECT_EQ(message->serialNumber, 0u);
    EXPECT_EQ(message->productCode, 0);
    EXPECT_TRUE(message->entries.empty());

    // GetMessage is called here without CanParse before it, so it has to check the header length
    // itself.
    test::ExpectRejected<ArveloConfigurationMessageParser>(Bytes(10, 0), "module configuration",
                                                           "frame ends before the end of the proprietary header");
}

TEST(ArveloDummyReplyParserTest, BuildsTheBareHeaderToEveryNode) {
    // Both fields are set to values that must not win: the parser ignores them and builds a fast
    // packet to address 255.
    ArveloDummyReply reply;
    reply.destinationAddress = 0x23;
    reply.transferMethod = CanRawMessage::kSingleFrame;
    const auto raw = ArveloDummyReplyParser().GetRawMessage(reply);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->pgn, kProprietaryPgn);
    EXPECT_EQ(raw->destinationAddress, 255);
    EXPECT_EQ(raw->transferMethod, CanRawMessage::kFastPacket);
    EXPECT_EQ(raw->priority, 7u);
    // After the manufacturer word and two 0xFF bytes, the id 126720, which is 0x01EF00, appears as
    // 00 EF 01. Byte 8 is the destination unit 0xFF and the sub-id at the end is 0; no payload
    // follows.
    EXPECT_EQ(raw->data, (Bytes{kManufacturerWord & 0xFF, kManufacturerWord >> 8, 0xFF, 0xFF, 0x00, 0xEF, 0x01, 0x0F,
                                0xFF, 0x00, 0x00}));
}

// ---- Commands ----------------------------------------------------------------------------------

// The core's command registry for the two module commands, over the module parsers of 126720, with
// a service provider, a recording module-status service and production data in a directory of
// their own.
class SwitchingModuleCommandTest : public ::testing::Test {
protected:
    // The command handler is built on the parser registry, so that comes first. The commands
    // receive weak pointers and the fixture keeps the shared ones, which lets a test reset a
    // member to play the case where a collaborator is gone. No websocket is supplied at all.
    void SetUp() override {
        parsers = std::make_shared<ParsingHandler>();
        parsers->RegisterParser<ArveloBootloadingMessageParser>();
        parsers->RegisterParser<ArveloDummyReplyParser>();
        parsers->RegisterParser<ArveloConfigurationMessageParser>();
        parsers->RegisterParser<ArveloIoStatusReportParser>();
        parsers->RegisterParser<ArveloProductionParamsParser>();
        commands = std::make_shared<CommandHandler>(parsers);
        serviceProvider = std::make_shared<ServiceProvider>(std::weak_ptr<ICommunicator>(),
                                                            std::weak_ptr<core::gateway::IQelCoreApiAdapter>());
        ioStatus = std::make_shared<test::FakeIoStatusService>();
        productionData = MakeProductionData();
        commands->RegisterCommand<ArveloIoStatusReportCommand>(std::weak_ptr<ServiceProvider>(serviceProvider),
                                                               std::weak_ptr<ws::IWebsocket>(),
                                                               std::weak_ptr<ws::IArveloIoStatusService>(ioStatus));
        commands->RegisterCommand<ArveloProductionParamsCommand>(std::weak_ptr<ProductionData>(productionData));
    }

    // Each call makes an independent object over the same three files, so a second one can read
    // back what the first has saved.
    std::shared_ptr<ProductionData> MakeProductionData() const {
        return std::make_shared<ProductionData>(productInfo, directory.File("productiondata/serialNumber.json"),
                                                directory.File("unit.id"), directory.File("product.ini"));
    }

    // A module record of the address as the bootloader reply command leaves it.
    std::shared_ptr<ArveloDevice> KnownModule(uint8_t address, uint8_t unitId) {
        NmeaDevice& device = serviceProvider->GetOrCreateDevice(address);
        device.arveloDevice = std::make_shared<ArveloDevice>();
        device.arveloDevice->unitId = unitId;
        return device.arveloDevice;
    }

    base::ProductInfo productInfo;
    // Declared ahead of the shared objects, so it is destroyed after them and the directory
    // outlives the production data that points into it.
    test::TempDirectory directory;
    std::shared_ptr<ParsingHandler> parsers;
    std::shared_ptr<CommandHandler> commands;
    std::shared_ptr<ServiceProvider> serviceProvider;
    // Records each notification with its device, channel number and channel, in the order the
    // command sends them.
    std::shared_ptr<test::FakeIoStatusService> ioStatus;
    std::shared_ptr<ProductionData> productionData;
};

TEST_F(SwitchingModuleCommandTest, AReportFromANewAddressFillsTheAddressesOwnRecord) {
    LogCapture logs;
    // The first report has length 9 and so four value bytes, the second has length 5 and none. No
    // record exists for 0x20 yet, and unit 0 lets the command create one instead of reporting an
    // unknown unit.
    commands->HandleMessage(ProprietaryFrame(
        StatusReport(2, {9, 3, 0x55, 0x81, 0x78, 0x56, 0x34, 0x12, 0xEE, 5, 31, 0, 0x02, 0xEE}, 0), 0x20));

    const auto found = serviceProvider->GetDevices().find(0x20);
    ASSERT_NE(found, serviceProvider->GetDevices().end());
    EXPECT_EQ(found->second.address, 0x20);
    const std::shared_ptr<ArveloDevice> module = found->second.arveloDevice;
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->unitId, 0);
    EXPECT_NE(module->timeStamp, std::chrono::steady_clock::time_point{});

    const ArveloDeviceChannel& three = module->channels[3];
    EXPECT_EQ(three.status, 0x81u);
    EXPECT_EQ(three.channelNumber, 3u);
    // The first four value bytes are read as little-endian: 78 56 34 12 gives 0x12345678. The raw
    // bytes are kept next to it, padded with zeros to ten.
    EXPECT_EQ(three.value, 0x12345678u);
    EXPECT_EQ(three.valueBytes, (std::array<uint8_t, 10>{0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0}));
    // Channel 31 is the last valid index of the 32 channels, so this covers the upper edge of the
    // record.
    EXPECT_EQ(module->channels[31].status, 0x02u);
    EXPECT_EQ(module->channels[31].channelNumber, 31u);
    EXPECT_EQ(module->channels[0].status, 0u);

    ASSERT_EQ(ioStatus->reports.size(), 2u);
    EXPECT_EQ(ioStatus->reports[0].device, module);
    EXPECT_EQ(ioStatus->reports[0].channelNumber, 3);
    EXPECT_EQ(ioStatus->reports[0].channel.status, 0x81u);  // stored before the service is told
    EXPECT_EQ(ioStatus->reports[1].channelNumber, 31);
    EXPECT_TRUE(logs.Contains("arvelo ID: 0 IS parent", "DEBUG"));
    // One line for the unit and one for each of the two channels; any further debug line added to
    // the command breaks this count.
    EXPECT_EQ(logs.Messages("DEBUG").size(), 3u);
    EXPECT_TRUE(logs.Contains("ArvSA: 0 Channel:3", "DEBUG"));
    EXPECT_TRUE(logs.Contains("ArvSA: 0 Channel:31", "DEBUG"));
}

TEST_F(SwitchingModuleCommandTest, AReportReplacesEveryStoredByteOfItsChannels) {
    const std::shared_ptr<ArveloDevice> module = KnownModule(0x20, 4);
    // Filled with a non-zero pattern so that bytes left over from an earlier, longer report would
    // show. The new report carries one value byte, and the other nine must turn to zero.
    module->channels[2].valueBytes.fill(0xCC);
    module->channels[2].value = 0xCCCCCCCC;
    commands->HandleMessage(ProprietaryFrame(StatusReport(1, {6, 2, 0, 0x01, 0x05, 0xEE}, 4), 0x20));
    // Naming one element sets the first to 5 and value-initialises the rest, so the comparison
    // covers all ten bytes.
    EXPECT_EQ(module->channels[2].valueBytes, (std::array<uint8_t, 10>{0x05}));
    EXPECT_EQ(module->channels[2].value, 5u);
    EXPECT_EQ(module->channels[2].status, 1u);
}

TEST_F(SwitchingModuleCommandTest, ASubUnitIsFoundByItsUnitId) {
    const std::shared_ptr<ArveloDevice> parent = KnownModule(0x20, 0);
    auto child = std::make_shared<ArveloDevice>();
    child->unitId = 3;
    // Parent and child share bus address 0x20; the unit byte of the report, 3, is what selects the
    // child among the parent's sub-units.
    parent->subUnits.push_back(child);

    LogCapture logs;
    commands->HandleMessage(ProprietaryFrame(StatusReport(1, {5, 7, 0, 0x01, 0xEE}, 3), 0x20));
    EXPECT_EQ(child->channels[7].status, 1u);
    EXPECT_NE(child->timeStamp, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(parent->channels[7].status, 0u);
    // The time stamp belongs to the unit that reported, so a child's report does not make its
    // parent look alive.
    EXPECT_EQ(parent->timeStamp, std::chrono::steady_clock::time_point{});
    ASSERT_EQ(ioStatus->reports.size(), 1u);
    EXPECT_EQ(ioStatus->reports[0].device, child);
    EXPECT_TRUE(logs.Contains("arvelo ID: 3 Is Child", "DEBUG"));
}

TEST_F(SwitchingModuleCommandTest, AnUnknownUnitIsLoggedAndChangesNothing) {
    const std::shared_ptr<ArveloDevice> module = KnownModule(0x20, 0);
    LogCapture logs;
    commands->HandleMessage(ProprietaryFrame(StatusReport(1, {5, 7, 0, 0x01, 0xEE}, 5), 0x20));
    // Comparing the whole list proves that this is the only error. Address 0x20 is known, but unit
    // 5 is neither its own unit, 0, nor one of its sub-units.
    EXPECT_EQ(logs.Messages("ERROR"), std::vector<std::string>{"No bootloader message was received for arvId 5"});
    EXPECT_EQ(module->channels[7].status, 0u);
    EXPECT_EQ(module->timeStamp, std::chrono::steady_clock::time_point{});
    EXPECT_TRUE(ioStatus->reports.empty());
}

TEST_F(SwitchingModuleCommandTest, AReportWithoutChannelsRefreshesTheTimeStampOnly) {
    const std::shared_ptr<ArveloDevice> module = KnownModule(0x20, 6);
    // Preset so that a command which cleared channels missing from a report would be caught.
    module->channels[1].status = 0x81;
    commands->HandleMessage(ProprietaryFrame(StatusReport(0, {}, 6), 0x20));
    EXPECT_NE(module->timeStamp, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(module->channels[1].status, 0x81u);
    EXPECT_TRUE(ioStatus->reports.empty());
}

TEST_F(SwitchingModuleCommandTest, AChannelNumberBeyondTheRecordIsSkipped) {
    const std::shared_ptr<ArveloDevice> module = KnownModule(0x20, 0);
    LogCapture logs;
    commands->HandleMessage(
        ProprietaryFrame(StatusReport(3, {5, 32, 0, 0x01, 0xEE, 5, 255, 0, 0x01, 0xEE, 5, 1, 0, 0x01, 0xEE}, 0), 0x20));
    EXPECT_EQ(module->channels[1].status, 1u);
    ASSERT_EQ(ioStatus->reports.size(), 1u);
    EXPECT_EQ(ioStatus->reports[0].channelNumber, 1);
    EXPECT_EQ(logs.Count("names channel", "WARNING"), 2u);
    EXPECT_TRUE(logs.Contains("Status report of arvId 0 names channel 32, beyond the module's 32 channels; channel skipped",
                              "WARNING"));
}

TEST_F(SwitchingModuleCommandTest, AMalformedReportStoresNoChannel) {
    const std::shared_ptr<ArveloDevice> module = KnownModule(0x20, 0);
    LogCapture logs;
    // The first report is complete, but the second has length 9 and so needs four value bytes
    // where one is present. Parsing fails before the command runs, which is why channel 1 stays at
    // 0 and the time stamp is untouched.
    commands->HandleMessage(ProprietaryFrame(StatusReport(2, {5, 1, 0, 0x01, 0xEE, 9, 2, 0, 0x01, 0x05}, 0), 0x20));
    EXPECT_EQ(module->channels[1].status, 0u);
    EXPECT_EQ(module->timeStamp, std::chrono::steady_clock::time_point{});
    EXPECT_TRUE(ioStatus->reports.empty());
    // The log names the message type in its mangled form, in which each part is preceded by its
    // length: 20 is the length of ArveloIoStatusReport. Renaming the type or its namespace changes
    // this string.
    EXPECT_EQ(logs.Messages("ERROR"), test::RejectedFrameErrorLines("N3qel4core3n2k20ArveloIoStatusReportE"));
}

TEST_F(SwitchingModuleCommandTest, WithoutTheStatusServiceTheRecordIsStillUpdated) {
    const std::shared_ptr<ArveloDevice> module = KnownModule(0x20, 0);
    // Releases the service, so the command's weak pointer expires. Notifying is optional, while
    // storing the channel is not.
    ioStatus.reset();
    commands->HandleMessage(ProprietaryFrame(StatusReport(1, {5, 1, 0, 0x01, 0xEE}, 0), 0x20));
    EXPECT_EQ(module->channels[1].status, 1u);

    // Without the service provider nothing is kept at all.
    serviceProvider.reset();
    LogCapture logs;
    commands->HandleMessage(ProprietaryFrame(StatusReport(1, {5, 2, 0, 0x01, 0xEE}, 0), 0x20));
    // A missing provider is passed over without an error. The module pointer held by this test
    // keeps the record itself alive, although the provider that listed it is gone.
    EXPECT_TRUE(logs.Messages("ERROR").empty());
}

TEST_F(SwitchingModuleCommandTest, ProductionParametersReplaceAndSaveEveryValue) {
    // These three tags are absent from the frame below. Their old values must become 0, because a
    // frame replaces the whole set and does not merge into it.
    productionData->serialNumber = 99;
    productionData->securityCode = 1234;
    productionData->unitArmament = 7;
    commands->HandleMessage(ProprietaryFrame(ProductionFrame({2, 2, 0x10, 0x00, 0x00, 0x00, 11, 0x08})));

    // Used on the object in memory and on one read back from disk, so both must agree on all
    // twelve fields: two from the frame and ten at zero.
    auto check = [](const ProductionData& data) {
        EXPECT_EQ(data.productCode, 16u);
        EXPECT_EQ(data.numberOfChannels, 8u);
        for (const uint32_t value : {data.serialNumber, data.productVersion, data.securityCode, data.pukCode,
                                     data.productionDate, data.batchNumber, data.laminateVersion,
                                     data.componentVersion, data.channelArmament, data.unitArmament}) {
            EXPECT_EQ(value, 0u);
        }
    };
    check(*productionData);
    const std::shared_ptr<ProductionData> reread = MakeProductionData();
    // Loads the files into a fresh object, which shows that the command saved the values as well
    // as setting them.
    reread->ReadProductionDataFromNonVolatileMemory();
    check(*reread);
}

TEST_F(SwitchingModuleCommandTest, ProductionParametersOfEveryTagReachTheirFields) {
    Bytes payload = {12};
    for (uint8_t tag = 1; tag <= 12; ++tag) {
        payload.push_back(tag);
        if (tag == 10 || tag == 11) {
            payload.push_back(static_cast<uint8_t>(100 + tag));
        } else {
            // Each value is unique to its tag, so two swapped fields would show, and each exceeds
            // 16 bits, so a narrowed copy would too. Tag 1 gives 65537; the one-byte tags 10 and
            // 11 give 110 and 111.
            payload.insert(payload.end(), {tag, 0, 1, 0});  // 65536 + tag
        }
    }
    commands->HandleMessage(ProprietaryFrame(ProductionFrame(payload)));
    const ProductionData& d = *productionData;
    EXPECT_EQ((std::vector<uint32_t>{d.serialNumber, d.productCode, d.productVersion, d.securityCode, d.pukCode,
                                     d.productionDate, d.batchNumber, d.laminateVersion, d.componentVersion,
                                     d.channelArmament, d.numberOfChannels, d.unitArmament}),
              (std::vector<uint32_t>{65537, 65538, 65539, 65540, 65541, 65542, 65543, 65544, 65545, 110, 111, 65548}));
}

TEST_F(SwitchingModuleCommandTest, MalformedOrOrphanedProductionParametersChangeNothing) {
    productionData->productCode = 42;
    LogCapture logs;
    // The first item, product code 16, is complete, but tag 11 lacks its value. The frame is
    // refused as a whole, so the old code 42 stays and no file is written.
    commands->HandleMessage(ProprietaryFrame(ProductionFrame({2, 2, 0x10, 0x00, 0x00, 0x00, 11})));
    EXPECT_EQ(productionData->productCode, 42u);
    EXPECT_FALSE(test::TempDirectory::Exists(directory.File("productiondata/serialNumber.json")));
    EXPECT_EQ(logs.Count("Error executing command N3qel4core3n2k22ArveloProductionParamsE", "ERROR"), 1u);

    const std::weak_ptr<ProductionData> gone = productionData;
    productionData.reset();
    // Confirms that the fixture held the only owning reference. If the command kept one too, the
    // frame below would reach live data and the test would no longer cover the orphaned case.
    ASSERT_TRUE(gone.expired());
    // This frame is well formed, so the missing file can only come from the production data being
    // gone.
    commands->HandleMessage(ProprietaryFrame(ProductionFrame({1, 2, 0x10, 0x00, 0x00, 0x00})));
    EXPECT_FALSE(test::TempDirectory::Exists(directory.File("productiondata/serialNumber.json")));
}

}  // namespace
}  // namespace qel::core::n2k
