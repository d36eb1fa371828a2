/*
 * Checks four ISO messages byte by byte: the request, the acknowledgement, the address claim and
 * the commanded address. Each parser is first called directly, where a frame that is too short or
 * a direction that is not supported ends in an exception. The address claim and the commanded
 * address carry the same eight-byte name, so both are run over one shared table of cases. The last
 * test repeats the main paths through the parser registry, where a short frame gives a null
 * pointer instead of an exception.
 */
#include "base/bad_raw_message_exception.h"
#include "base/message_parsing_handler.h"
#include "base/message_parsing_not_implemented_exception.h"
#include "base/time_stamp.h"
#include "core/n2k/nmea_address_claim_parser.h"
#include "core/n2k/nmea_iso_acknowledgement_parser.h"
#include "core/n2k/nmea_iso_commanded_address_parser.h"
#include "core/n2k/nmea_iso_request_parser.h"
#include "support/frame_builder.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qel::core::n2k {
namespace {

// Frames are marked as fast packet, while the messages built below come out as single frames. A
// parser that left its default in place instead of copying the frame's transfer method would
// therefore be noticed.
CanRawMessage IsoRaw(uint32_t pgn, std::vector<uint8_t> data, uint8_t source = 23, uint8_t destination = 45) {
    return test::ReceivedFrame(pgn, std::move(data), source, destination, CanRawMessage::kFastPacket);
}

// --- ISO request ----------------------------------------------------------------------------

TEST(NmeaIsoRequestTest, ParsesTheRequestedPgn) {
    const NmeaIsoRequestParser parser;
    EXPECT_EQ(parser.GetPgn(), 59904u);
    // The PGN is read lowest byte first: 00 EE 00 is 0x00EE00, or 60928.
    const std::unique_ptr<NmeaIsoRequest> request = parser.GetMessage(IsoRaw(59904, {0x00, 0xEE, 0x00}));
    EXPECT_EQ(request->requestedPgn, 60928u);
    EXPECT_EQ(request->sourceAddress, 23);
    EXPECT_EQ(request->destinationAddress, 45);
    EXPECT_EQ(request->transferMethod, CanRawMessage::kFastPacket);
    // Bytes after the third are not read into the PGN.
    EXPECT_EQ(parser.GetMessage(IsoRaw(59904, {0x14, 0xF0, 0x01, 0xAA, 0xBB}))->requestedPgn, 126996u);
}

TEST(NmeaIsoRequestTest, ShortFramesThrow) {
    const NmeaIsoRequestParser parser;
    // Three bytes are the minimum, so sizes 0, 1 and 2 must all be refused.
    for (size_t size = 0; size < 3; ++size) {
        EXPECT_THROW(parser.GetMessage(IsoRaw(59904, std::vector<uint8_t>(size, 0xEE))), base::BadRawMessageException);
    }
}

TEST(NmeaIsoRequestTest, BuildsThreeBytes) {
    NmeaIsoRequest request;
    request.destinationAddress = 255;
    // 126996 is 0x01F014 and goes out as 14 F0 01, the reverse of the parsing above.
    request.requestedPgn = 126996;
    const std::unique_ptr<CanRawMessage> raw = NmeaIsoRequestParser().GetRawMessage(request);
    EXPECT_EQ(raw->pgn, 59904u);
    EXPECT_EQ(raw->destinationAddress, 255);
    EXPECT_EQ(raw->transferMethod, CanRawMessage::kSingleFrame);
    EXPECT_EQ(raw->priority, 6u);  // the NMEA 2000 default of the ISO request
    EXPECT_EQ(raw->data, (std::vector<uint8_t>{0x14, 0xF0, 0x01}));
}

// --- ISO acknowledgement --------------------------------------------------------------------

TEST(NmeaIsoAcknowledgementTest, BuildsTheNegativeAcknowledgement) {
    NmeaIsoAcknowledgement ack;
    ack.destinationAddress = 16;
    ack.controlByte = NmeaIsoAcknowledgement::kNegativeAcknowledgement;
    ack.groupFunctionValue = 255;
    ack.acknowledgedPgn = 130310;  // 0x01FD06
    const std::unique_ptr<CanRawMessage> raw = NmeaIsoAcknowledgementParser().GetRawMessage(ack);
    EXPECT_EQ(raw->pgn, 59392u);
    EXPECT_EQ(raw->destinationAddress, 16);
    EXPECT_EQ(raw->transferMethod, CanRawMessage::kSingleFrame);
    EXPECT_EQ(raw->priority, 6u);
    // Byte 0 is the control byte and byte 1 the group function value. Bytes 2 to 4 are filled with
    // FF, and the acknowledged PGN takes the last three, lowest byte first, which makes up the
    // full eight.
    EXPECT_EQ(raw->data, (std::vector<uint8_t>{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x06, 0xFD, 0x01}));
}

TEST(NmeaIsoAcknowledgementTest, IsNeverParsed) {
    // Caught by hand and not with EXPECT_THROW, because the text of the exception is checked as
    // well.
    try {
        NmeaIsoAcknowledgementParser().GetMessage(IsoRaw(59392, std::vector<uint8_t>(8, 0)));
        FAIL() << "no exception";
    } catch (const base::MessageParsingNotImplementedException& e) {
        const std::string text = e.what();
        // Searching backwards from position 0 can only match at the start, so this is a test for
        // the prefix. The comma directly after the colon shows that the message part is empty.
        EXPECT_EQ(text.rfind("EXCEPTION: , file ", 0), 0u) << text;
        EXPECT_NE(text.find("nmea_iso_acknowledgement_parser.cpp line "), std::string::npos) << text;
        // Compares the end of the text only, as the path and line number before it may change.
        EXPECT_EQ(text.substr(text.size() - std::string("function GetMessage").size()), "function GetMessage");
    }
}

// --- address claim --------------------------------------------------------------------------

struct NameCase {
    const char* name;
    // Uses 21 bits in the name, so the largest value is 0x1FFFFF. The 11 bits of the manufacturer
    // code follow directly and share byte 2 with it.
    uint32_t identity;
    uint16_t manufacturer;
    uint8_t instance;
    uint8_t function;
    uint8_t deviceClass;
    uint8_t systemInstance;
    uint8_t industryGroup;
    bool arbitrary;
    // The encoded name with its reserved bit, the lowest of byte 6, at 0. The commanded address
    // test sets that bit itself.
    std::vector<uint8_t> bytes;
};

const std::vector<NameCase>& NameCases() {
    // In the last row the manufacturer code 1 is shifted up by 21 bits to 0x200000 and joined with
    // identity 0x100001 to 0x300001, stored as 01 00 30 00. Device class 1 sits above the reserved
    // bit and gives 02. Byte 7 holds the system instance in its low four bits, the industry group
    // in the next three and the arbitrary-address flag on top, hence 0x11. Keep the order of the
    // rows: the registry test picks the generator by its index 1.
    static const std::vector<NameCase> cases{
        {"every field full", 0x1FFFFF, 0x7FF, 0x12, 0x34, 0x7F, 0xF, 7, true,
         {0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0xFE, 0xFF}},
        {"a marine generator", 123456, 2046, 0, 140, 35, 0, 4, true,
         {0x40, 0xE2, 0xC1, 0xFF, 0x00, 0x8C, 0x46, 0xC0}},
        {"all zero", 0, 0, 0, 0, 0, 0, 0, false, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"fields split across bytes", 0x100001, 0x001, 1, 2, 1, 1, 1, false,
         {0x01, 0x00, 0x30, 0x00, 0x01, 0x02, 0x02, 0x11}},
    };
    return cases;
}

TEST(NmeaAddressClaimTest, BuildsAndParsesTheName) {
    const NmeaAddressClaimParser parser;
    for (const NameCase& c : NameCases()) {
        SCOPED_TRACE(c.name);
        NmeaAddressClaim claim;
        claim.identityNumber = c.identity;
        claim.manufacturerCode = c.manufacturer;
        claim.deviceInstance = c.instance;
        claim.deviceFunction = c.function;
        claim.deviceClass = c.deviceClass;
        claim.systemInstance = c.systemInstance;
        claim.industryGroup = c.industryGroup;
        claim.arbitraryAddressCapable = c.arbitrary;
        // Building and parsing are each compared with the fixed table and not just with each
        // other, so the same mistake in both directions cannot cancel out.
        EXPECT_EQ(parser.GetRawMessage(claim)->data, c.bytes);

        const std::unique_ptr<NmeaAddressClaim> back = parser.GetMessage(IsoRaw(60928, c.bytes));
        EXPECT_EQ(back->identityNumber, c.identity);
        EXPECT_EQ(back->manufacturerCode, c.manufacturer);
        EXPECT_EQ(back->deviceInstance, c.instance);
        EXPECT_EQ(back->deviceFunction, c.function);
        EXPECT_EQ(back->deviceClass, c.deviceClass);
        EXPECT_EQ(back->systemInstance, c.systemInstance);
        EXPECT_EQ(back->industryGroup, c.industryGroup);
        EXPECT_EQ(back->arbitraryAddressCapable, c.arbitrary);
        // The time record belongs to sent claims, so a received one must not point to any.
        EXPECT_TRUE(back->timeStamp.expired());
        EXPECT_EQ(back->sourceAddress, 23);
        EXPECT_EQ(back->destinationAddress, 45);
    }
}

TEST(NmeaAddressClaimTest, IgnoresTheReservedBitAndOverwideFields) {
    const NmeaAddressClaimParser parser;
    // Only the reserved bit is set, and it must not leak into the device class, which starts one
    // bit higher.
    EXPECT_EQ(parser.GetMessage(IsoRaw(60928, {0, 0, 0, 0, 0, 0, 0x01, 0}))->deviceClass, 0);

    NmeaAddressClaim claim;
    // The fields are wider in memory than in the name. Without masking, the surplus bits would
    // spill into whichever field comes next.
    claim.identityNumber = 0xFFFFFFFF;  // only 21 bits go on the wire
    claim.manufacturerCode = 0xFFFF;
    claim.deviceClass = 0xFF;
    claim.systemInstance = 0xFF;
    claim.industryGroup = 0xFF;
    // Device class 0xFF is cut to 7 bits and shifted by one, giving FE with the reserved bit at 0.
    // Byte 7 is 7F: system instance F and industry group 7 are full, while the arbitrary-address
    // flag was never set and stays 0. The untouched device instance and function remain 0.
    EXPECT_EQ(parser.GetRawMessage(claim)->data, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFE, 0x7F}));
}

TEST(NmeaAddressClaimTest, GoesToEveryoneWithPriority6AndItsSentTimeRecord) {
    // This local pointer keeps the record alive. The messages refer to it weakly, so without it
    // the lock at the end would return null.
    const auto sentAt = std::make_shared<base::TimeStamp>();
    NmeaAddressClaim claim;
    claim.sourceAddress = 12;
    // Ignored when building: a claim goes out to 255 whatever destination it holds. The source
    // address is kept.
    claim.destinationAddress = 17;
    claim.timeStamp = sentAt;
    const std::unique_ptr<CanRawMessage> raw = NmeaAddressClaimParser().GetRawMessage(claim);
    EXPECT_EQ(raw->pgn, 60928u);
    EXPECT_EQ(raw->sourceAddress, 12);
    EXPECT_EQ(raw->destinationAddress, 255);
    EXPECT_EQ(raw->priority, 6u);
    EXPECT_EQ(raw->transferMethod, CanRawMessage::kSingleFrame);
    // Compares pointers, so the frame must lead to the very same record and not to a copy of it.
    EXPECT_EQ(raw->timeStamp.lock(), sentAt);
}

TEST(NmeaAddressClaimTest, ShortFrameLogsAndThrows) {
    test::LogCapture capture;
    // Seven bytes are one short of a name. Source and destination are passed explicitly because
    // both appear in the log lines.
    EXPECT_THROW(NmeaAddressClaimParser().GetMessage(IsoRaw(60928, std::vector<uint8_t>(7, 0xFF), 23, 255)),
                 base::BadRawMessageException);
    // The whole list of errors is compared, in order. This has to come before the empty frame
    // below, which would be captured too.
    EXPECT_EQ(capture.Messages("ERROR"),
              (std::vector<std::string>{"Address claim is faulty.", "Source address: 23", "Destination address: 255",
                                        "Expect address claim to contains at least 8 bytes and size is 7"}));
    EXPECT_THROW(NmeaAddressClaimParser().GetMessage(IsoRaw(60928, {})), base::BadRawMessageException);
}

// --- commanded address ----------------------------------------------------------------------

TEST(NmeaIsoCommandedAddressTest, ParsesTheNameWithItsReservedBitAndTheNewAddress) {
    const NmeaIsoCommandedAddressParser parser;
    EXPECT_EQ(parser.GetPgn(), 65240u);
    for (const NameCase& c : NameCases()) {
        SCOPED_TRACE(c.name);
        // The address claim ignores this bit, but the commanded address reports it in a field of
        // its own. Both values are tried on every name to show that the bit leaves the device
        // class next to it unchanged.
        for (uint8_t reserved : {0, 1}) {
            std::vector<uint8_t> bytes = c.bytes;
            bytes[6] = static_cast<uint8_t>(bytes[6] | reserved);
            // Byte 8, right after the name, is the address the device is told to take. It is
            // separate from the frame's source address 23, which is checked as well.
            bytes.push_back(77);
            const std::unique_ptr<NmeaIsoCommandedAddress> message = parser.GetMessage(IsoRaw(65240, bytes));
            EXPECT_EQ(message->identityNumber, c.identity);
            EXPECT_EQ(message->manufacturerCode, c.manufacturer);
            EXPECT_EQ(message->deviceInstance, c.instance);
            EXPECT_EQ(message->deviceFunction, c.function);
            EXPECT_EQ(message->reserved, reserved);
            EXPECT_EQ(message->deviceClass, c.deviceClass);
            EXPECT_EQ(message->systemInstance, c.systemInstance);
            EXPECT_EQ(message->industryGroup, c.industryGroup);
            EXPECT_EQ(message->arbitraryAddressCapable, c.arbitrary);
            EXPECT_EQ(message->newSourceAddress, 77);
            EXPECT_EQ(message->sourceAddress, 23);
            EXPECT_EQ(message->transferMethod, CanRawMessage::kFastPacket);
        }
    }
}

TEST(NmeaIsoCommandedAddressTest, ShortFrameLogsAndThrows) {
    test::LogCapture capture;
    // Eight bytes would be a complete name, but the new address is missing, so the minimum here is
    // nine.
    EXPECT_THROW(NmeaIsoCommandedAddressParser().GetMessage(IsoRaw(65240, std::vector<uint8_t>(8, 0xFF), 9, 255)),
                 base::BadRawMessageException);
    EXPECT_EQ(capture.Messages("ERROR"),
              (std::vector<std::string>{"Nmea iso commanded message is invalid",
                                        "Message length has to be at least 9 bytes long and is only: 8",
                                        "Source address: 9", "Destination address: 255"}));
}

// Commanded addresses are only received; for acknowledgements it is the other way round.
TEST(NmeaIsoCommandedAddressTest, IsNeverBuilt) {
    try {
        NmeaIsoCommandedAddressParser().GetRawMessage(NmeaIsoCommandedAddress());
        FAIL() << "no exception";
    } catch (const base::MessageParsingNotImplementedException& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.substr(text.size() - std::string("function GetRawMessage").size()), "function GetRawMessage");
    }
}

// --- through the parser registry ------------------------------------------------------------

TEST(NmeaIsoMessagesTest, WorkThroughTheParserRegistry) {
    base::MessageParsingHandler<CanRawMessage> registry;
    // A parser has to be registered before the registry can handle its message type, both for
    // reading and for building.
    registry.RegisterParser<NmeaIsoRequestParser>();
    registry.RegisterParser<NmeaIsoAcknowledgementParser>();
    registry.RegisterParser<NmeaAddressClaimParser>();
    registry.RegisterParser<NmeaIsoCommandedAddressParser>();

    EXPECT_EQ(registry.GetMessage<NmeaIsoRequest>(IsoRaw(59904, {0x00, 0xEE, 0x00}))->requestedPgn, 60928u);
    // Index 1 is the generator row of the shared table, with identity number 123456.
    EXPECT_EQ(registry.GetMessage<NmeaAddressClaim>(IsoRaw(60928, NameCases()[1].bytes))->identityNumber, 123456u);
    // All nine bytes are 5, so the new address, the ninth, is 5 too.
    EXPECT_EQ(registry.GetMessage<NmeaIsoCommandedAddress>(IsoRaw(65240, std::vector<uint8_t>(9, 5)))->newSourceAddress,
              5);
    NmeaIsoAcknowledgement ack;
    ack.acknowledgedPgn = 59904;
    EXPECT_EQ(registry.GetRawMessage(ack)->data.size(), 8u);
    // A short frame through the registry gives nothing rather than a crash.
    EXPECT_EQ(registry.GetMessage<NmeaIsoRequest>(IsoRaw(59904, {0x00})), nullptr);
}

}  // namespace
}  // namespace qel::core::n2k
