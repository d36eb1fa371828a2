// The group functions (PGN 126208) and the PGN list (126464) in bytes: decoding of requests and
// commands by the PGN they name, and the exact payloads of what the daemon builds.
#include "base/bad_raw_message_exception.h"
#include "base/message_parsing_handler.h"
#include "base/message_parsing_not_implemented_exception.h"
#include "core/n2k/n2k_catalogue.h"
#include "core/n2k/nmea_group_function_parsers.h"
#include "support/frame_builder.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qel::core::n2k {
namespace {

using Bytes = std::vector<uint8_t>;
using None = std::monostate;

// The PGN is fixed, since requests, commands and acknowledgements share it and differ only in
// their first byte. Source 0x30 and destination 0x21 differ so that a mix-up of the two shows.
CanRawMessage Raw(Bytes data, uint8_t destination = 0x21) {
    return test::ReceivedFrame(kGroupFunctionPgn, std::move(data), 0x30, destination, CanRawMessage::kFastPacket);
}

// The 11-byte head of a request: function code 0, the PGN, interval 0x000003E8, offset 0x0010.
Bytes RequestHead(uint32_t pgn, uint8_t count) {
    // The PGN goes in as three bytes, lowest first: 126996 is 0x01F014 and becomes 14 F0 01. The
    // count is written as given and not tied to the pairs appended later, which lets tests
    // announce more pairs than they supply.
    return {0x00, static_cast<uint8_t>(pgn), static_cast<uint8_t>(pgn >> 8), static_cast<uint8_t>(pgn >> 16),
            0xE8, 0x03, 0x00, 0x00, 0x10, 0x00, count};
}

// The 6-byte head of a command: function code 1, the PGN, priority 0xF8, the count.
Bytes CommandHead(uint32_t pgn, uint8_t count) {
    return {0x01, static_cast<uint8_t>(pgn), static_cast<uint8_t>(pgn >> 8), static_cast<uint8_t>(pgn >> 16), 0xF8,
            count};
}

using test::Concat;

// Text fields have a fixed length, and the part after the text keeps the fill byte. The text must
// not be longer than the array, because the copy does not check for its end.
GroupFunctionText Text(const std::string& text, uint8_t fill) {
    GroupFunctionText out;
    out.fill(fill);
    std::copy(text.begin(), text.end(), out.begin());
    return out;
}

// Built from the same array as the expected value, so the frame always carries the full field
// length.
Bytes TextBytes(const std::string& text, uint8_t fill) {
    const GroupFunctionText out = Text(text, fill);
    return Bytes(out.begin(), out.end());
}

// --- decoding ---------------------------------------------------------------------------------

TEST(NmeaGroupFunctionTest, RequestHeadIsDecoded) {
    // With a count of 0 the 11 bytes of the head are a complete frame. E8 03 00 00 reads as
    // interval 1000 and 10 00 as offset 16.
    const auto request = NmeaRequestGroupFunctionParser().GetMessage(Raw(RequestHead(126996, 0)));
    EXPECT_EQ(request->requestedPgn, 126996u);
    EXPECT_EQ(request->transmissionInterval, 1000u);
    EXPECT_EQ(request->transmissionIntervalOffset, 16);
    EXPECT_TRUE(request->requestedParameters.empty());
    EXPECT_EQ(request->sourceAddress, 0x30);
    EXPECT_EQ(request->destinationAddress, 0x21);
    EXPECT_EQ(request->transferMethod, CanRawMessage::kFastPacket);
}

struct DecodeCase {
    const char* name;
    // Selects the head and the parser: true for a command, false for a request.
    bool command;
    uint32_t pgn;
    // The number of pairs announced in the head, which need not match what the bytes hold.
    uint8_t count;
    Bytes pairs;
    // Comparison covers the stored type as well as the number, since the values are variants: a
    // uint8_t 2 does not equal a uint16_t 2.
    GroupFunctionParameters expected;
};

TEST(NmeaGroupFunctionTest, ParametersAreDecodedByTheNamedPgn) {
    // Pairs have no length of their own, so the parser must know from the PGN and field number how
    // many bytes to step over. Field 9 of the product information is unknown and takes none: the
    // 02 after it is read as the next field number, with 39 30 as its value 12345. In the address
    // claim, fields 6 and 10 do take a byte, yet are kept without a value. Manufacturer bytes 12
    // FF are 0xFF12, and masking with 0x7FF leaves 0x712.
    const std::vector<DecodeCase> cases = {
        {"product information: text and byte", false, 126996, 2,
         Concat(Concat({0x03}, TextBytes("QEL", 0xFF)), {0x07, 0x02}),
         {{3, Text("QEL", 0xFF)}, {7, uint8_t{2}}}},
        {"product information: 16-bit fields and an unknown field", false, 126996, 3,
         {0x01, 0x34, 0x08, 0x09, 0x02, 0x39, 0x30},
         {{1, uint16_t{2100}}, {9, None{}}, {2, uint16_t{12345}}}},
        {"address claim: identity and manufacturer masked to 11 bits", false, 60928, 2,
         {0x01, 0x56, 0x34, 0x12, 0x02, 0x12, 0xFF},
         {{1, uint32_t{0x123456}}, {2, uint16_t{0x712}}}},
        {"address claim: every one-byte field masked", false, 60928, 8,
         {0x03, 0xFF, 0x04, 0xFF, 0x05, 0xFF, 0x06, 0xAB, 0x07, 0xFF, 0x08, 0xFF, 0x09, 0xFF, 0x0A, 0xCD},
         {{3, uint8_t{0x07}}, {4, uint8_t{0x1F}}, {5, uint8_t{0xFF}}, {6, None{}}, {7, uint8_t{0x7F}},
          {8, uint8_t{0x0F}}, {9, uint8_t{0x07}}, {10, None{}}}},
        {"address claim command: field 0 has no value bytes", true, 60928, 2, {0x00, 0x03, 0x02},
         {{0, None{}}, {3, uint8_t{2}}}},
        {"PGN list: field 1 kept, others dropped with no value bytes", false, 126464, 3, {0x02, 0x01, 0x01, 0x05},
         {{1, uint8_t{1}}}},
        {"heartbeat command: fields kept without values", true, 126993, 3, {0x01, 0x60, 0xEA, 0x02, 0x07, 0x05},
         {{1, None{}}, {2, None{}}, {5, None{}}}},
        {"other PGN: the count is not followed", false, 127505, 4, {0x01, 0x02}, {}},
        {"heartbeat request: not decoded", false, 126993, 1, {0x01, 0x60, 0xEA}, {}},
        {"product information command: not decoded", true, 126996, 1, {0x01, 0x34, 0x08}, {}},
    };
    // The heartbeat command row shows values stepped over but not stored: two bytes after field 1,
    // one after field 2 and none after field 5. For a PGN or direction that is not decoded the
    // count is ignored, so four announced pairs in two bytes give an empty list and no exception.
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.command) {
            const auto command = NmeaCommandGroupFunctionParser().GetMessage(Raw(Concat(CommandHead(c.pgn, c.count), c.pairs)));
            EXPECT_EQ(command->commandedPgn, c.pgn);
            EXPECT_EQ(command->commandedParameters, c.expected);
        } else {
            const auto request = NmeaRequestGroupFunctionParser().GetMessage(Raw(Concat(RequestHead(c.pgn, c.count), c.pairs)));
            EXPECT_EQ(request->requestedPgn, c.pgn);
            EXPECT_EQ(request->requestedParameters, c.expected);
        }
    }
}

TEST(NmeaGroupFunctionTest, UnknownFieldsAreLoggedAtTraceLevel) {
    test::LogCapture log;
    // The frame ends right after the field number. An unknown field takes no value bytes, so this
    // is logged and not treated as cut off. The two PGNs log under different prefixes.
    NmeaRequestGroupFunctionParser().GetMessage(Raw(Concat(RequestHead(60928, 1), {12})));
    NmeaRequestGroupFunctionParser().GetMessage(Raw(Concat(RequestHead(126996, 1), {9})));
    EXPECT_TRUE(log.Contains("PGN_NMEA_COMPLEX_GROUP_FUNCTION_FAST_PACKET - Unknown field type? 12", "TRACE"));
    EXPECT_TRUE(log.Contains("ProductInformation - Unknown field type? 9", "TRACE"));
}

TEST(NmeaGroupFunctionTest, ShortOrTruncatedFramesAreMalformed) {
    const NmeaRequestGroupFunctionParser requests;
    const NmeaCommandGroupFunctionParser commands;
    Bytes head = RequestHead(126996, 0);
    // Leaves 10 bytes, one short of a request's head. The command below has 5 bytes, one short of
    // its 6.
    head.pop_back();
    EXPECT_THROW(requests.GetMessage(Raw(head)), base::BadRawMessageException);
    EXPECT_THROW(commands.GetMessage(Raw({0x01, 0x00, 0xEE, 0x00, 0xFF})), base::BadRawMessageException);
    // More pairs announced than the frame holds, or a value cut off at the end.
    EXPECT_THROW(requests.GetMessage(Raw(Concat(RequestHead(60928, 2), {0x03, 0x01}))), base::BadRawMessageException);
    // A text field needs its full fixed length, so three letters without the fill are too few.
    EXPECT_THROW(requests.GetMessage(Raw(Concat(RequestHead(126996, 1), Bytes{0x03, 'Q', 'E', 'L'}))),
                 base::BadRawMessageException);
    // The identity number takes three bytes and only two are there.
    EXPECT_THROW(commands.GetMessage(Raw(Concat(CommandHead(60928, 1), {0x01, 0x56, 0x34}))),
                 base::BadRawMessageException);
    // Field 1 of the heartbeat takes two bytes. Its length is checked even though the value itself
    // would be thrown away.
    EXPECT_THROW(commands.GetMessage(Raw(Concat(CommandHead(126993, 1), {0x01, 0x60}))), base::BadRawMessageException);
}

TEST(NmeaGroupFunctionTest, FunctionCodeSelectsTheParser) {
    const NmeaRequestGroupFunctionParser request;
    const NmeaCommandGroupFunctionParser command;
    const NmeaAcknowledgeGroupFunctionParser acknowledge;
    // Code 3 belongs to none of the three parsers, so the last round expects each of them to
    // refuse.
    for (uint8_t code = 0; code < 4; ++code) {
        SCOPED_TRACE(static_cast<int>(code));
        const CanRawMessage raw = Raw({code, 0, 0, 0, 0, 0});
        EXPECT_EQ(request.CanParse(raw), code == 0);
        EXPECT_EQ(command.CanParse(raw), code == 1);
        EXPECT_EQ(acknowledge.CanParse(raw), code == 2);
    }
    // An empty frame has no function code, so the answer must be no without reading byte 0.
    EXPECT_FALSE(request.CanParse(Raw({})));
}

// --- building ---------------------------------------------------------------------------------

TEST(NmeaGroupFunctionTest, RequestIsBuiltForEveryNodeWithoutChangeOfInterval) {
    test::LogCapture log;
    NmeaRequestGroupFunction request;
    // Deliberately not the broadcast address: the builder has to replace it with 255.
    request.destinationAddress = 7;
    request.requestedPgn = 126985;  // 0x01F009
    // Also ignored by the builder. The four interval bytes and the two offset bytes go out as FF,
    // which is what "without change of interval" means in the payload.
    request.transmissionInterval = 500;
    request.requestedParameters = {{3, uint8_t{7}}, {2, uint16_t{0x0123}}, {4, uint32_t{9}}};
    const auto raw = NmeaRequestGroupFunctionParser().GetRawMessage(request);
    EXPECT_EQ(raw->pgn, 126208u);
    EXPECT_EQ(raw->destinationAddress, 255);
    EXPECT_EQ(raw->transferMethod, CanRawMessage::kFastPacket);
    EXPECT_EQ(raw->priority, 3u);  // the NMEA 2000 default of the group functions
    // After the function code come the PGN 0x01F009, lowest byte first, six bytes of FF and the
    // count 3. A value takes as many bytes as its type: field 3 is followed by the single byte 07,
    // and field 2 by 23 01 for 0x0123.
    EXPECT_EQ(raw->data, (Bytes{0x00, 0x09, 0xF0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03,  //
                                0x03, 0x07, 0x02, 0x23, 0x01, 0x04}));
    EXPECT_TRUE(log.Contains("Unknown type in requestedParameters!", "ERROR"));
}

TEST(NmeaGroupFunctionTest, CommandIsBuiltToItsDestination) {
    NmeaCommandGroupFunction command;
    // A command keeps its destination, in contrast to a request, which is sent to every node.
    command.destinationAddress = 0x42;
    command.commandedPgn = 126986;  // 0x01F00A
    command.commandedParameters = {{1, uint16_t{0x0506}}, {5, uint8_t{1}}};
    const auto raw = NmeaCommandGroupFunctionParser().GetRawMessage(command);
    EXPECT_EQ(raw->destinationAddress, 0x42);
    EXPECT_EQ(raw->transferMethod, CanRawMessage::kFastPacket);
    EXPECT_EQ(raw->priority, 3u);
    // Byte 4, the priority setting, is FF, and byte 5 is the count 2. Then follow field 1 with 06
    // 05 for 0x0506 and field 5 with 01.
    EXPECT_EQ(raw->data, (Bytes{0x01, 0x0A, 0xF0, 0x01, 0xFF, 0x02, 0x01, 0x06, 0x05, 0x05, 0x01}));
}

struct AckCase {
    uint8_t pgnError;
    uint8_t intervalError;
    Bytes codes;
    Bytes tail;  // from byte 4 on
};

TEST(NmeaGroupFunctionTest, AcknowledgementPacksTheErrorCodes) {
    // Byte 4 holds the interval code in its high four bits and the PGN code in its low four, so 3
    // and 1 give 0x13. Byte 5 is the number of parameter codes, which are then packed two to a
    // byte with the earlier one low: 1, 2, 3 become 21 03, the unused half staying 0.
    const std::vector<AckCase> cases = {
        {0, 0, {}, {0x00, 0x00}},
        {3, 1, {}, {0x13, 0x00}},
        {0, 0, {1, 2, 3}, {0x00, 0x03, 0x21, 0x03}},
        {4, 0, {5, 5}, {0x04, 0x02, 0x55}},
        {0x1F, 0, {0x13}, {0x0F, 0x01, 0x03}},  // every code kept to its 4 bits
    };
    for (const AckCase& c : cases) {
        NmeaAcknowledgeGroupFunction ack;
        ack.destinationAddress = 0x30;
        ack.acknowledgedPgn = 60928;
        ack.pgnErrorCode = c.pgnError;
        ack.transmissionIntervalPriorityErrorCode = c.intervalError;
        ack.parameterErrorCodes = c.codes;
        const auto raw = NmeaAcknowledgeGroupFunctionParser().GetRawMessage(ack);
        EXPECT_EQ(raw->destinationAddress, 0x30);
        EXPECT_EQ(raw->transferMethod, CanRawMessage::kFastPacket);
        EXPECT_EQ(raw->priority, 3u);
        // Function code 2 and the acknowledged PGN 60928, which is 0x00EE00, lowest byte first.
        // This part is the same for all cases.
        Bytes expected = {0x02, 0x00, 0xEE, 0x00};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(raw->data, expected);
    }
}

TEST(NmeaGroupFunctionTest, PgnListKeepsDestinationAndTransferMethod) {
    NmeaPgnListGroupFunction list;
    list.destinationAddress = 0x30;
    // Set to something other than fast packet to show that the list uses the transfer method it is
    // given, whereas the three group functions above come out as fast packet.
    list.transferMethod = CanRawMessage::kIsoTransportConnection;
    list.functionCode = NmeaPgnListGroupFunction::kReceiveList;
    list.pgnList = {60928, 126996, 65240};
    const auto raw = NmeaPgnListGroupFunctionParser().GetRawMessage(list);
    EXPECT_EQ(raw->pgn, 126464u);
    EXPECT_EQ(raw->destinationAddress, 0x30);
    EXPECT_EQ(raw->transferMethod, CanRawMessage::kIsoTransportConnection);
    EXPECT_EQ(raw->priority, 6u);
    // The first byte is the function code, 1 for the receive list. Three bytes per PGN follow in
    // the order given, with no count: 65240 is 0x00FED8 and becomes D8 FE 00.
    EXPECT_EQ(raw->data, (Bytes{0x01, 0x00, 0xEE, 0x00, 0x14, 0xF0, 0x01, 0xD8, 0xFE, 0x00}));
}

// Acknowledgements and PGN lists are only sent, so their parsing direction throws.
TEST(NmeaGroupFunctionTest, OneWayDirectionsAreNotImplemented) {
    EXPECT_THROW(NmeaAcknowledgeGroupFunctionParser().GetMessage(Raw({2, 0, 0, 0, 0, 0})),
                 base::MessageParsingNotImplementedException);
    EXPECT_THROW(NmeaPgnListGroupFunctionParser().GetMessage(Raw({0})), base::MessageParsingNotImplementedException);
}

TEST(NmeaGroupFunctionTest, TheCatalogueBuildsEachKindWithItsOwnParser) {
    base::MessageParsingHandler<CanRawMessage> parsers;
    RegisterN2kParsers(parsers);
    // Request, command and acknowledgement are registered under the same PGN, so the PGN alone
    // cannot select a parser.
    EXPECT_EQ(parsers.GetParsers(kGroupFunctionPgn).size(), 3u);

    NmeaAcknowledgeGroupFunction ack;
    ack.acknowledgedPgn = 126993;
    ack.pgnErrorCode = 4;
    // For building, the type of the message selects the parser. First byte 2 proves that the
    // acknowledgement's own parser was used and not another one of the same PGN.
    const auto raw = parsers.GetRawMessage(ack);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->data[0], 2);
    EXPECT_EQ(raw->priority, 3u);

    // Received frames find the parser of their function code.
    EXPECT_NE(parsers.GetMessage<NmeaRequestGroupFunction>(Raw(RequestHead(126464, 0))), nullptr);
    EXPECT_NE(parsers.GetMessage<NmeaCommandGroupFunction>(Raw(CommandHead(60928, 0))), nullptr);
    // A command frame asked for as a request gives null and not a wrongly decoded message, so
    // callers have to check the pointer.
    EXPECT_EQ(parsers.GetMessage<NmeaRequestGroupFunction>(Raw(CommandHead(60928, 0))), nullptr);
}

}  // namespace
}  // namespace qel::core::n2k
