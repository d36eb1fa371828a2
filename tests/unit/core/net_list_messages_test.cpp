// The net-list transfer messages: the four outgoing frames byte by byte, the master's
// acknowledgement both well formed and malformed, and the acknowledgement command's NetListAck.
#include "base/bad_raw_message_exception.h"
#include "base/gateway/net_list_ack.h"
#include "base/message_command_handler.h"
#include "base/message_parsing_handler.h"
#include "base/message_parsing_not_implemented_exception.h"
#include "core/n2k/configuration/net_list_acknowledgement_command.h"
#include "core/n2k/configuration/net_list_message_parsers.h"
#include "support/fake_core_api_adapter.h"
#include "support/log_capture.h"
#include "support/proprietary_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel::core::n2k {
namespace {

namespace msg = base::gateway::messages;
using test::Bytes;
using test::BuiltHeaderBytes;
using test::Concat;
using test::LogCapture;
using test::ProprietaryFrame;
using test::ProprietaryHeaderBytes;
using ParsingHandler = base::MessageParsingHandler<CanRawMessage>;
using CommandHandler = base::MessageCommandHandler<CanRawMessage>;

// Every field of a message numbered 1, 2, 3, ... in the order of its declaration.
NetListSetup NumberedSetup() {
    // Different values in each field make a swapped, repeated or dropped byte visible when the
    // whole frame is compared. For this message the expected payload is simply 1 to 11.
    NetListSetup m;
    m.reserved1 = 1;
    m.reserved2 = 2;
    m.totalNumberOfSignalsPacketsByte1 = 3;
    m.totalNumberOfSignalsPacketsByte2 = 4;
    m.totalNumberOfPropertiesByte1 = 5;
    m.totalNumberOfPropertiesByte2 = 6;
    m.transferDirection = 7;
    m.crc32ChecksumTotalTransferByte1 = 8;
    m.crc32ChecksumTotalTransferByte2 = 9;
    m.crc32ChecksumTotalTransferByte3 = 10;
    m.crc32ChecksumTotalTransferByte4 = 11;
    return m;
}

// Has the same layout as the setup message, eleven single bytes, and so the same payload of 1 to
// 11. What tells the two frames apart is the sub id in the header and the way the destination
// address is chosen.
NetListComplete NumberedComplete() {
    NetListComplete m;
    m.reservedByte1 = 1;
    m.reservedByte2 = 2;
    m.totalNumberOfDataTransferPackagesByte1 = 3;
    m.totalNumberOfDataTransferPackagesByte2 = 4;
    m.totalNumberOfPropertiesPackagesByte1 = 5;
    m.totalNumberOfPropertiesPackagesByte2 = 6;
    m.transferDirection = 7;
    m.crcChecksumOfTotalTransfersByte1 = 8;
    m.crcChecksumOfTotalTransfersByte2 = 9;
    m.crcChecksumOfTotalTransfersByte3 = 10;
    m.crcChecksumOfTotalTransfersByte4 = 11;
    return m;
}

// Eight fixed bytes, followed by the components as they are given. An empty list is a valid case
// and yields a frame that ends after the fixed part.
NetListSignalData NumberedSignalData(Bytes components) {
    NetListSignalData m;
    m.sequenceNumberByte1 = 1;
    m.sequenceNumberByte2 = 2;
    m.totalNumberOfEntriesByte1 = 3;
    m.totalNumberOfEntriesByte2 = 4;
    m.recordComponentIdByte1 = 5;
    m.recordComponentIdByte2 = 6;
    m.recordComponentIdByte3 = 7;
    m.recordComponentIdByte4 = 8;
    m.components = std::move(components);
    return m;
}

// The numbers follow the declaration and not the frame. On the wire the record number, 7 to 10,
// comes before the reserved byte 5 and the property count 6, so the expected payload runs 1 to 4,
// 7 to 10, 5, 6, 11 to 14. Reordering the fields in the struct must not change that.
NetListPropertiesData NumberedPropertiesData(Bytes values) {
    NetListPropertiesData m;
    m.dataTransferPackageNumberByte1 = 1;
    m.dataTransferPackageNumberByte2 = 2;
    m.totalOfEntriesInThisDataTransferByte1 = 3;
    m.totalOfEntriesInThisDataTransferByte2 = 4;
    m.reserved = 5;
    m.numberOfPropertiesToFollow = 6;
    m.netListRecordNumberByte1 = 7;
    m.netListRecordNumberByte2 = 8;
    m.netListRecordNumberByte3 = 9;
    m.netListRecordNumberByte4 = 10;
    m.componentPropertyIdByte1 = 11;
    m.componentPropertyIdByte2 = 12;
    m.componentPropertyIdByte3 = 13;
    m.componentPropertyIdByte4 = 14;
    m.componentPropertyValues = std::move(values);
    return m;
}

// Takes the message by value and returns the changed copy, so a numbered message can be addressed
// inside a single expression. The transfer method is deliberately set to the wrong one: the fast
// packet expected in the frames can then only come from the parser.
template <typename TMessage>
TMessage Addressed(TMessage message, uint8_t destinationAddress, uint8_t destinationUnit) {
    message.destinationAddress = destinationAddress;
    message.destinationUnit = destinationUnit;
    message.transferMethod = CanRawMessage::kSingleFrame;  // every net-list frame is a fast packet
    return message;
}

TEST(NetListMessagesTest, BuildsEachOutgoingFrameByteForByte) {
    struct Case {
        const char* name;
        // The owning pointer makes a case movable but not copyable. That is why the cases are
        // pushed one at a time: an initializer list would have to copy them into the vector.
        std::unique_ptr<CanRawMessage> raw;
        uint8_t subId;
        uint8_t destinationUnit;
        // The address expected on the frame, which is not in every case the one given to the
        // message.
        uint8_t destinationAddress;
        Bytes payload;  // from byte 11
    };
    std::vector<Case> cases;
    cases.push_back({"setup", NetListSetupMessageParser().GetRawMessage(Addressed(NumberedSetup(), 0x23, 0xFF)), 1,
                     0xFF, 0x23, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}});
    cases.push_back({"signal data without components",
                     NetListSignalDataMessageParser().GetRawMessage(Addressed(NumberedSignalData({}), 0x23, 0x04)), 2,
                     0x04, 0x23, {1, 2, 3, 4, 5, 6, 7, 8}});
    cases.push_back({"signal data with components",
                     NetListSignalDataMessageParser().GetRawMessage(
                         Addressed(NumberedSignalData({0xA1, 0xA2, 0xA3}), 0x23, 0xFF)),
                     2, 0xFF, 0x23, {1, 2, 3, 4, 5, 6, 7, 8, 0xA1, 0xA2, 0xA3}});
    cases.push_back({"properties data: the record number before reserved and the property count",
                     NetListPropertiesDataMessageParser().GetRawMessage(
                         Addressed(NumberedPropertiesData({}), 0x23, 0xFF)),
                     3, 0xFF, 0x23, {1, 2, 3, 4, 7, 8, 9, 10, 5, 6, 11, 12, 13, 14}});
    cases.push_back({"properties data with values",
                     NetListPropertiesDataMessageParser().GetRawMessage(
                         Addressed(NumberedPropertiesData({0xB1, 0xB2}), 0x23, 0xFF)),
                     3, 0xFF, 0x23, {1, 2, 3, 4, 7, 8, 9, 10, 5, 6, 11, 12, 13, 14, 0xB1, 0xB2}});
    cases.push_back({"complete goes to the destination unit byte's address",
                     NetListCompleteMessageParser().GetRawMessage(Addressed(NumberedComplete(), 0x23, 0xFF)), 17, 0xFF,
                     255, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}});
    // The message is addressed to 0x23 here too, and that value must not appear. A second unit
    // value shows that the address follows the unit byte and is not fixed at 255.
    cases.push_back({"complete to one unit",
                     NetListCompleteMessageParser().GetRawMessage(Addressed(NumberedComplete(), 0x23, 0x30)), 17, 0x30,
                     0x30, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks below read through the pointer, so a parser that returned nothing has to end
        // the test here.
        ASSERT_NE(c.raw, nullptr);
        EXPECT_EQ(c.raw->pgn, kProprietaryPgn);
        EXPECT_EQ(c.raw->destinationAddress, c.destinationAddress);
        EXPECT_EQ(c.raw->transferMethod, CanRawMessage::kFastPacket);
        EXPECT_EQ(c.raw->priority, 7u);
        // Compares the header and the payload in one go, which also settles the length, since a
        // surplus byte at the end would make the two differ.
        EXPECT_EQ(c.raw->data, Concat(BuiltHeaderBytes(200000, c.subId, 0x0F, c.destinationUnit), c.payload));
    }
    // 11 header bytes and 11 fields. The next two sums work the same way: 11 + 8 = 19 bytes before
    // the components, and 11 + 14 = 25 before the property values.
    EXPECT_EQ(cases[0].raw->data.size(), 22u);
    EXPECT_EQ(cases[2].raw->data.size(), 19u + 3u);
    EXPECT_EQ(cases[4].raw->data.size(), 25u + 2u);
}

TEST(NetListMessagesTest, EachSubIdHasItsOwnParserAndOutgoingFramesAreNeverParsed) {
    const NetListSetupMessageParser setup;
    const NetListSignalDataMessageParser signal;
    const NetListPropertiesDataMessageParser properties;
    const NetListCompleteMessageParser complete;
    const NetListAcknowledgementMessageParser acknowledgement;
    // The five ids in use and two that belong to no parser. For 4 and 18 each comparison below is
    // false, so all five parsers must decline.
    for (const uint8_t subId : {1, 2, 3, 16, 17, 4, 18}) {
        SCOPED_TRACE(static_cast<int>(subId));
        // The zero bytes after the header give each frame the same body, so the sub id is the only
        // thing that changes from one round to the next.
        const CanRawMessage raw = ProprietaryFrame(Concat(ProprietaryHeaderBytes(200000, subId), Bytes(11, 0)));
        EXPECT_EQ(setup.CanParse(raw), subId == 1);
        EXPECT_EQ(signal.CanParse(raw), subId == 2);
        EXPECT_EQ(properties.CanParse(raw), subId == 3);
        EXPECT_EQ(acknowledgement.CanParse(raw), subId == 16);
        EXPECT_EQ(complete.CanParse(raw), subId == 17);
    }
    // One frame is enough for the four parsers: GetMessage is expected to refuse whatever it is
    // handed, also a frame whose sub id belongs to another parser.
    const CanRawMessage setupFrame = ProprietaryFrame(Concat(ProprietaryHeaderBytes(200000, 1), Bytes(11, 0)));
    EXPECT_THROW(setup.GetMessage(setupFrame), base::MessageParsingNotImplementedException);
    EXPECT_THROW(signal.GetMessage(setupFrame), base::MessageParsingNotImplementedException);
    EXPECT_THROW(properties.GetMessage(setupFrame), base::MessageParsingNotImplementedException);
    EXPECT_THROW(complete.GetMessage(setupFrame), base::MessageParsingNotImplementedException);
}

// Puts five bytes after the 11 header bytes: the selector 0x07, the package number 0x01 0x02, the
// code 0x05 and the error count. That makes 16 bytes before the tail. The count is not derived
// from the tail, so a test can announce more records than it sends.
Bytes Acknowledgement(uint8_t errorCount, const Bytes& tail, uint8_t sourceUnit = 0x01, uint8_t destinationUnit = 0x0F) {
    return Concat(Concat(ProprietaryHeaderBytes(200000, 16, sourceUnit, destinationUnit), {0x07, 0x01, 0x02, 0x05,
                                                                                           errorCount}),
                  tail);
}

TEST(NetListAcknowledgementParserTest, ReadsTheAcknowledgementAndItsErrorRecords) {
    // Each record takes nine bytes: two 32-bit numbers, lowest byte first, and one single byte. In
    // the second record 78 56 34 12 is read as 0x12345678. Two records add 18 bytes to the 16
    // before them, 34 in total.
    const Bytes twoErrors = {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03,
                             0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x09};
    struct Case {
        const char* name;
        Bytes data;
        std::vector<NetListError> errors;
    };
    const std::vector<Case> cases = {
        {"no errors, 16 bytes", Acknowledgement(0, {}), {}},
        {"no errors, trailing bytes unread", Acknowledgement(0, {0xEE, 0xEE}), {}},
        {"two errors, 34 bytes", Acknowledgement(2, twoErrors), {{1, 2, 3}, {0x12345678, 0xFFFFFFFF, 9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last two arguments are the source and destination address of the frame. They travel
        // outside the data bytes and must be carried over into the message.
        const auto message = NetListAcknowledgementMessageParser().GetMessage(ProprietaryFrame(c.data, 0x12, 0x40));
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->sourceAddress, 0x12);
        EXPECT_EQ(message->destinationAddress, 0x40);
        EXPECT_EQ(message->transferMethod, CanRawMessage::kFastPacket);
        EXPECT_EQ(message->sourceUnit, 0x01);
        EXPECT_EQ(message->destinationUnit, 0x0F);
        EXPECT_EQ(message->groupFunctionSelector, 0x07);
        // The bytes 0x01 0x02, lowest first: 1 + 2 * 256 = 513.
        EXPECT_EQ(message->packageNumberId, 513);
        EXPECT_EQ(message->acknowledgementCode, 0x05);
        // The announced count decides how many records are read. With a count of 0 the two
        // trailing bytes are ignored and the list stays empty.
        EXPECT_EQ(message->numberOfError, c.errors.size());
        // Guards the loop below, which indexes the parsed records by the number of expected ones.
        ASSERT_EQ(message->errors.size(), c.errors.size());
        for (size_t i = 0; i < c.errors.size(); ++i) {
            EXPECT_EQ(message->errors[i].firstValue, c.errors[i].firstValue);
            EXPECT_EQ(message->errors[i].secondValue, c.errors[i].secondValue);
            EXPECT_EQ(message->errors[i].byte, c.errors[i].byte);
        }
    }
}

TEST(NetListAcknowledgementParserTest, ShortAcknowledgementsAreRejectedWhole) {
    struct Case {
        const char* name;
        Bytes data;
        std::string reason;
    };
    // The cases cut the frame at each point where the parser needs more data: after 11, 13 and 15
    // bytes, and one byte short of two records. With 255 errors announced, 16 + 255 * 9 = 2311
    // bytes would be needed and only 25 are there, so the length has to be checked against the
    // count and not just against the first record.
    const std::vector<Case> cases = {
        {"header only", ProprietaryHeaderBytes(200000, 16), "frame ends before the group function selector"},
        {"package number cut short", Concat(ProprietaryHeaderBytes(200000, 16), {7, 1}),
         "frame ends before the package number"},
        {"no error count, 15 bytes", Concat(ProprietaryHeaderBytes(200000, 16), {7, 1, 2, 5}),
         "frame ends before the error count"},
        {"two errors announced, 33 bytes", Acknowledgement(2, Bytes(17, 0)),
         "frame ends before the announced error records"},
        {"255 errors announced, one sent", Acknowledgement(255, Bytes(9, 0)),
         "frame ends before the announced error records"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reason is compared as well, so a frame that is refused at the wrong field does not
        // pass for a correct rejection.
        test::ExpectRejected<NetListAcknowledgementMessageParser>(c.data, "net-list acknowledgement", c.reason);
    }
}

TEST(NetListAcknowledgementParserTest, BuildingGivesTheBareRawMessage) {
    NetListAcknowledgement message;
    message.destinationAddress = 0x12;
    message.transferMethod = CanRawMessage::kFastPacket;
    // Set so that the empty data below means something: even a filled-in field does not get into
    // the frame.
    message.numberOfError = 3;
    LogCapture logs;
    const auto raw = NetListAcknowledgementMessageParser().GetRawMessage(message);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->pgn, kProprietaryPgn);
    EXPECT_EQ(raw->destinationAddress, 0x12);
    EXPECT_EQ(raw->transferMethod, CanRawMessage::kFastPacket);
    // Differs from the outgoing frames above, which carry priority 7. Only the PGN, the address
    // and the transfer method are set here.
    EXPECT_EQ(raw->priority, 0u);
    EXPECT_TRUE(raw->data.empty());
    EXPECT_EQ(logs.Messages("INFO"), std::vector<std::string>{"Not implemented!"});
}

// Takes a raw frame the whole way: the parsing handler picks a parser by what it can parse, the
// command handler passes the parsed message to the command registered for its type, and the
// command posts to the fake adapter.
class NetListAcknowledgementCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        parsers = std::make_shared<ParsingHandler>();
        parsers->RegisterParser<NetListAcknowledgementMessageParser>();
        // Registered without a matching command, so that a test can send a frame which is parsed
        // but has nobody to handle it.
        parsers->RegisterParser<NetListSetupMessageParser>();
        commands = std::make_shared<CommandHandler>(parsers);
        adapter = std::make_shared<test::FakeCoreApiAdapter>();
        // The adapter is converted to a weak pointer to its interface by hand. The command gets no
        // ownership, and the fixture's shared pointer remains the one that decides how long the
        // adapter lives.
        commands->RegisterCommand<NetListAcknowledgementCommand>(
            std::weak_ptr<core::gateway::IQelCoreApiAdapter>(adapter));
    }

    std::shared_ptr<ParsingHandler> parsers;
    std::shared_ptr<CommandHandler> commands;
    std::shared_ptr<test::FakeCoreApiAdapter> adapter;
};

TEST_F(NetListAcknowledgementCommandTest, PostsTheAcknowledgementWithoutItsErrorRecords) {
    // The tail holds 18 bytes, exactly the two records announced, so the frame is complete and
    // gets through the parser. Source unit 0x03 and source address 0x12 differ so that a mix-up of
    // the two would show.
    commands->HandleMessage(ProprietaryFrame(Acknowledgement(2, Bytes(18, 0x11), 0x03, 0x0F), 0x12));
    const auto posted = adapter->PostedOf<msg::NetListAck>();
    ASSERT_EQ(posted.size(), 1u);
    // The line before counts messages of one type; this one makes sure that nothing of another
    // type was posted beside it.
    EXPECT_EQ(adapter->posted.size(), 1u);
    EXPECT_TRUE(posted[0]->requestId.empty());
    const auto& ack = posted[0]->netListAcknowledgment;
    EXPECT_EQ(ack.arvsa(), 0x03u);
    EXPECT_EQ(ack.arvda(), 0x0Fu);
    EXPECT_EQ(ack.groupfunctionselector(), 0x07u);
    EXPECT_EQ(ack.packagenumberid(), 513u);
    EXPECT_EQ(ack.acknowledgementcode(), 0x05u);
    // The count is passed on although the records themselves are not, so a receiver can learn that
    // there were errors but not which ones. The empty list checked below is therefore not a sign
    // of success.
    EXPECT_EQ(ack.numberoferror(), 2u);
    EXPECT_EQ(ack.sourceaddress(), 0x12u);
    EXPECT_EQ(ack.errors_size(), 0);
}

TEST_F(NetListAcknowledgementCommandTest, NothingIsPostedForAShortFrameOrWithoutTheAdapter) {
    LogCapture logs;
    // One byte short of the two announced records. The frame is refused as a whole, and the fields
    // that could be read are not posted either.
    commands->HandleMessage(ProprietaryFrame(Acknowledgement(2, Bytes(17, 0)), 0x12));
    EXPECT_TRUE(adapter->posted.empty());
    // The expected lines contain the type name as the compiler spells it internally, so renaming
    // the message or moving it to another namespace changes this string.
    EXPECT_EQ(logs.Messages("ERROR"), test::RejectedFrameErrorLines("N3qel4core3n2k22NetListAcknowledgementE"));

    // A setup frame seen on the bus (another node's transfer) has no command.
    commands->HandleMessage(ProprietaryFrame(Concat(ProprietaryHeaderBytes(200000, 1), Bytes(11, 0))));
    EXPECT_TRUE(adapter->posted.empty());

    const std::weak_ptr<test::FakeCoreApiAdapter> gone = adapter;
    // Drops the only owner. If the command or one of the handlers held a shared pointer, the
    // adapter would survive and the assertion below would stop the test before its last part.
    adapter.reset();
    ASSERT_TRUE(gone.expired());
    // Removes the lines of the rejected frame, so that the final check sees only what the next
    // frame causes.
    logs.Clear();
    // A complete acknowledgement this time, so it reaches the command, which has to cope quietly
    // with an adapter that no longer exists.
    commands->HandleMessage(ProprietaryFrame(Acknowledgement(0, {}), 0x12));
    EXPECT_TRUE(logs.Messages("ERROR").empty());
}

}  // namespace
}  // namespace qel::core::n2k
