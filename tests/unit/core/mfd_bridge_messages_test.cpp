// The display bridge's messages on PGN 126720 (network management, status update, control update)
// and the bootloader-information request: acceptance, parsing, building and malformed frames.
#include "base/bad_raw_message_exception.h"
#include "base/message_parsing_handler.h"
#include "base/message_parsing_not_implemented_exception.h"
#include "core/n2k/arvelo_bootloading_message.h"
#include "core/n2k/arvelo_bootloading_message_parser.h"
#include "core/n2k/arvelo_mfd_control_update.h"
#include "core/n2k/arvelo_mfd_control_update_parser.h"
#include "core/n2k/arvelo_mfd_network_management.h"
#include "core/n2k/arvelo_mfd_network_management_parser.h"
#include "core/n2k/arvelo_mfd_status_update.h"
#include "core/n2k/arvelo_mfd_status_update_parser.h"
#include "support/log_capture.h"
#include "support/proprietary_frames.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel::core::n2k {
namespace {

using Bytes = std::vector<uint8_t>;
using test::LogCapture;

// The manufacturer word travels low byte first, so the expected frames below open with kWordLow
// and then kWordHigh. Deriving both from kManufacturerWord keeps those byte lists in step with the
// constant.
constexpr uint8_t kWordLow = kManufacturerWord & 0xFF;
constexpr uint8_t kWordHigh = kManufacturerWord >> 8;

// The header is 11 bytes long, so a payload added with Concat starts at byte 11. As the built
// frames below show, the id starts at byte 4 with its low byte first (400000 is 0x061A80, hence 80
// 1A 06), the source unit is byte 7, the destination unit byte 8 and the sub-id byte 10.
Bytes Header(uint32_t id, uint8_t subId, uint8_t sourceUnit = 0x05, uint8_t destinationUnit = 0xFF) {
    return test::ProprietaryHeaderBytes(id, subId, sourceUnit, destinationUnit);
}

using test::Concat;

// The data is taken by value and moved on, so a case loop that passes c.data keeps its own copy
// and can still use its size after the call.
CanRawMessage Frame(Bytes data, uint8_t source = 0x21, uint8_t destination = 0xFF,
                    uint32_t transfer = CanRawMessage::kFastPacket) {
    return test::ReceivedFrame(kProprietaryPgn, std::move(data), source, destination, transfer);
}

// A service detail entry of the given length with text; bytes past the text up to the length are
// padding (0xEE).
Bytes ServiceDetail(uint8_t length, uint16_t id, uint8_t byte1, uint8_t byte2, uint16_t word, uint32_t value,
                    const std::string& text) {
    // These twelve bytes are the fixed part of an entry: length at 0, id at 1, the two single
    // bytes at 3 and 4, the word at 5, the value at 7 and the text length at 11. Numbers wider
    // than a byte go low byte first. The length counts the whole entry, itself included, so a text
    // of "abc" needs 12 + 3 = 15.
    Bytes entry = {length,
                   static_cast<uint8_t>(id & 0xFF),
                   static_cast<uint8_t>(id >> 8),
                   byte1,
                   byte2,
                   static_cast<uint8_t>(word & 0xFF),
                   static_cast<uint8_t>(word >> 8),
                   static_cast<uint8_t>(value & 0xFF),
                   static_cast<uint8_t>((value >> 8) & 0xFF),
                   static_cast<uint8_t>((value >> 16) & 0xFF),
                   static_cast<uint8_t>(value >> 24),
                   static_cast<uint8_t>(text.size())};
    for (const char ch : text) {
        entry.push_back(static_cast<uint8_t>(ch));
    }
    // Padding only adds bytes; a text too long for the given length is not cut. ServiceDetail(13,
    // ..., "ab") therefore returns 14 bytes whose first byte says 13, and the malformed-frame test
    // depends on that.
    while (entry.size() < length) {
        entry.push_back(0xEE);
    }
    return entry;
}

// ---- Acceptance --------------------------------------------------------------------------------

TEST(MfdBridgeAcceptanceTest, EachFrameIsAcceptedByItsParserOnly) {
    // All four parsers report the same PGN, so the PGN cannot decide who takes a frame; the
    // manufacturer word, the id and the sub-id have to. Each frame is put to all four, which
    // catches a parser that accepts too much as well as one that accepts too little.
    const ArveloMfdNetworkManagementParser management;
    const ArveloMfdStatusUpdateParser status;
    const ArveloMfdControlUpdateParser control;
    const ArveloBootloadingMessageParser bootloading;

    // The four flags are the expected CanParse results, one for each parser. A row of four false
    // values is a frame that none of them may claim.
    struct Case {
        const char* name;
        Bytes data;
        bool management, status, control, bootloading;
    };
    Bytes otherMaker = Concat(Header(400001, 1), Bytes(8, 0));
    // Flipping one bit in the low byte of the manufacturer word leaves the id and sub-id of an
    // otherwise acceptable status update, so the maker is the sole ground for refusing it.
    otherMaker[0] ^= 0x01;
    Bytes tenBytes = Header(400001, 1);
    // Dropping the last header byte removes the sub-id. CanParse must check the length before it
    // looks at byte 10, or it would read past the end here and on the empty frame.
    tenBytes.pop_back();
    const std::vector<Case> cases = {
        {"management sub-id 1", Concat(Header(400000, 1), Bytes(6, 0)), true, false, false, false},
        {"management sub-id 4", Concat(Header(400000, 4), Bytes(6, 0)), true, false, false, false},
        {"management sub-id 2 (sent only)", Concat(Header(400000, 2), Bytes(6, 0)), false, false, false, false},
        {"management sub-id 18 (sent only)", Concat(Header(400000, 18), Bytes(6, 0)), false, false, false, false},
        {"status sub-id 1", Concat(Header(400001, 1), Bytes(2, 0)), false, true, false, false},
        {"status sub-id 2", Concat(Header(400001, 2), Bytes(2, 0)), false, false, false, false},
        {"control sub-id 1", Concat(Header(400002, 1), Bytes(8, 0)), false, false, true, false},
        {"control sub-id 2 (the daemon's own)", Concat(Header(400002, 2), Bytes(8, 0)), false, false, false, false},
        {"bootloading request", Concat(Header(200100, 176), {0xFF}), false, false, false, true},
        {"bootloading reply", Concat(Header(200100, 177), {0xFF}), false, false, false, false},
        {"another maker", otherMaker, false, false, false, false},
        {"10-byte status header", tenBytes, false, false, false, false},
        {"empty", {}, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CanRawMessage raw = Frame(c.data);
        EXPECT_EQ(management.CanParse(raw), c.management);
        EXPECT_EQ(status.CanParse(raw), c.status);
        EXPECT_EQ(control.CanParse(raw), c.control);
        EXPECT_EQ(bootloading.CanParse(raw), c.bootloading);
    }
    EXPECT_EQ(management.GetPgn(), kProprietaryPgn);
    EXPECT_EQ(status.GetPgn(), kProprietaryPgn);
    EXPECT_EQ(control.GetPgn(), kProprietaryPgn);
    EXPECT_EQ(bootloading.GetPgn(), kProprietaryPgn);
}

// The status update is only parsed and the control update only built. Asking for the opposite
// direction must throw rather than return null, so that a caller cannot take it for a frame
// without content.
TEST(MfdBridgeAcceptanceTest, UnimplementedDirectionsThrow) {
    EXPECT_THROW(ArveloMfdStatusUpdateParser().GetRawMessage(ArveloMfdStatusUpdate{}),
                 base::MessageParsingNotImplementedException);
    EXPECT_THROW(ArveloMfdControlUpdateParser().GetMessage(Frame(Concat(Header(400002, 1), Bytes(8, 0)))),
                 base::MessageParsingNotImplementedException);
    try {
        // The call is repeated to get at the exception's text. If nothing were thrown, this block
        // would pass silently; the EXPECT_THROW above covers that case.
        ArveloMfdControlUpdateParser().GetMessage(Frame(Concat(Header(400002, 1), Bytes(8, 0))));
    } catch (const base::MessageParsingNotImplementedException& e) {
        const std::string what = e.what();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check. The gap between "EXCEPTION: " and ", file" is where a message text would stand:
        // the exception is thrown without one, and the function name is what identifies the
        // origin.
        EXPECT_EQ(what.rfind("EXCEPTION: , file ", 0), 0u) << what;
        EXPECT_NE(what.find("function GetMessage"), std::string::npos) << what;
    }
}

// ---- Network management ------------------------------------------------------------------------

TEST(MfdNetworkManagementParserTest, ServiceAvailableCarriesChecksumServiceByteAndUnitBytes) {
    // The payload starts at byte 11 with 0xAA, a byte no checked field picks up. The checksum
    // follows at bytes 12 to 15, low byte first (78 56 34 12 gives 0x12345678), and the service
    // byte is byte 16, which makes 17 bytes in all.
    const CanRawMessage raw = Frame(Concat(Header(400000, 1, 0x07, 0x09), {0xAA, 0x78, 0x56, 0x34, 0x12, 0x03}), 0x42,
                                    0xFF, CanRawMessage::kFastPacket);
    const auto message = ArveloMfdNetworkManagementParser().GetMessage(raw);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->subId, 1);
    EXPECT_EQ(message->configurationChecksum, 0x12345678u);
    EXPECT_EQ(message->serviceByte, 0x03);
    EXPECT_EQ(message->sourceUnit, 0x07);
    EXPECT_EQ(message->destinationUnit, 0x09);
    EXPECT_EQ(message->sourceAddress, 0x42);
    EXPECT_EQ(message->destinationAddress, 0xFF);
    EXPECT_EQ(message->transferMethod, CanRawMessage::kFastPacket);
    // These fields belong to sub-id 4 and must keep their defaults here, although the same payload
    // bytes would yield values if they were read with that layout.
    EXPECT_EQ(message->serviceField, 0);
    EXPECT_EQ(message->entryCount, 0);
    EXPECT_TRUE(message->entries.empty());
}

TEST(MfdNetworkManagementParserTest, ServiceDetailsAreReadEntryByEntry) {
    // Two entries: one exactly as long as its fields and text, one with padding after the text,
    // then trailing bytes after the last announced entry, which are not read.
    const Bytes first = ServiceDetail(15, 0x0102, 0x11, 0x22, 0x3344, 0xA1B2C3D4, "abc");
    // The length of 16 against 12 fixed bytes and no text leaves four padding bytes. The parser
    // has to step to the next entry by the length byte and not by the text length.
    const Bytes second = ServiceDetail(16, 0x0201, 0x55, 0x66, 0x7788, 7, "");
    // For sub-id 4 the payload is a two-byte service field (34 12 gives 0x1234), the info byte and
    // the entry count. The first entry therefore starts at byte 15.
    Bytes data = Concat(Header(400000, 4), {0x34, 0x12, 0x9C, 2});
    data = Concat(Concat(Concat(data, first), second), {0x00, 0x00});

    LogCapture logs;
    const auto message = ArveloMfdNetworkManagementParser().GetMessage(Frame(data));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->subId, 4);
    EXPECT_EQ(message->serviceField, 0x1234);
    EXPECT_EQ(message->infoByte, 0x9C);
    EXPECT_EQ(message->entryCount, 2);
    ASSERT_EQ(message->entries.size(), 2u);
    const ArveloMfdServiceDetail& a = message->entries[0];
    EXPECT_EQ(a.length, 15);
    EXPECT_EQ(a.id, 0x0102);
    EXPECT_EQ(a.entryByte1, 0x11);
    EXPECT_EQ(a.entryByte2, 0x22);
    EXPECT_EQ(a.entryWord, 0x3344);
    EXPECT_EQ(a.entryValue, 0xA1B2C3D4u);
    EXPECT_EQ(a.textLength, 3);
    EXPECT_EQ(a.text, "abc");
    const ArveloMfdServiceDetail& b = message->entries[1];
    EXPECT_EQ(b.length, 16);
    EXPECT_EQ(b.id, 0x0201);
    EXPECT_EQ(b.entryWord, 0x7788);
    EXPECT_EQ(b.entryValue, 7u);
    EXPECT_EQ(b.textLength, 0);
    EXPECT_TRUE(b.text.empty());
    // The whole DEBUG list is compared, so a second debug line from this path would fail the test
    // too.
    EXPECT_EQ(logs.Messages("DEBUG"), std::vector<std::string>{"Group function: 4"});
}

TEST(MfdNetworkManagementParserTest, ServiceDetailsWithCountZeroHaveNoEntries) {
    // Four payload bytes would be enough for a count of zero, but a network management frame must
    // have at least 17 bytes. The two 0xEE bytes bring it to 11 + 6 = 17 and must not be taken for
    // an entry.
    const auto message =
        ArveloMfdNetworkManagementParser().GetMessage(Frame(Concat(Header(400000, 4), {1, 0, 2, 0, 0xEE, 0xEE})));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->serviceField, 1);
    EXPECT_EQ(message->infoByte, 2);
    EXPECT_TRUE(message->entries.empty());
}

TEST(MfdNetworkManagementParserTest, OtherSubIdsCarryTheHeaderOnly) {
    // The logged flag tells whether the sub-id leaves a "Not implemented" debug line. Sub-id 10 is
    // parsed to the same header-only result but without that line.
    struct Case {
        uint8_t subId;
        bool logged;
    };
    for (const Case c : {Case{2, true}, Case{3, true}, Case{9, true}, Case{18, true}, Case{10, false}}) {
        SCOPED_TRACE(static_cast<int>(c.subId));
        LogCapture logs;
        // The payload is deliberately not zero. Read as sub-id 1 it would give the checksum
        // 0x05040302, and read as sub-id 4 the service field 0x0201, so the zero checks below
        // prove that neither layout was applied.
        const auto message = ArveloMfdNetworkManagementParser().GetMessage(
            Frame(Concat(Header(400000, c.subId, 0x03, 0x04), {1, 2, 3, 4, 5, 6})));
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->subId, c.subId);
        EXPECT_EQ(message->sourceUnit, 0x03);
        EXPECT_EQ(message->destinationUnit, 0x04);
        EXPECT_EQ(message->configurationChecksum, 0u);
        EXPECT_EQ(message->serviceField, 0);
        EXPECT_EQ(logs.Count("Not implemented", "DEBUG"), c.logged ? 1u : 0u);
    }
}

TEST(MfdNetworkManagementParserTest, BuildsTheHeaderOnlyRequests) {
    for (const uint8_t subId : {ArveloMfdNetworkManagement::kRequest, ArveloMfdNetworkManagement::kSyncRequest}) {
        SCOPED_TRACE(static_cast<int>(subId));
        ArveloMfdNetworkManagement message;
        message.subId = subId;
        // The address set here must come out unchanged in the raw message. The control update
        // parser differs: it replaces the destination with 255.
        message.destinationAddress = 0x33;
        message.configurationChecksum = 0xFFFFFFFF;  // never written
        const auto raw = ArveloMfdNetworkManagementParser().GetRawMessage(message);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->pgn, kProprietaryPgn);
        EXPECT_EQ(raw->destinationAddress, 0x33);
        EXPECT_EQ(raw->sourceAddress, 0);
        EXPECT_EQ(raw->transferMethod, CanRawMessage::kFastPacket);
        EXPECT_EQ(raw->priority, 7u);
        // The frame ends with the sub-id at byte 10, so these requests have no payload. Bytes 7
        // and 8 come from the message's default units, F0 and FF, as the test sets neither.
        EXPECT_EQ(raw->data, (Bytes{kWordLow, kWordHigh, 0xFF, 0xFF, 0x80, 0x1A, 0x06, 0xF0, 0xFF, 0x00, subId}));
    }
}

// ---- Status update -----------------------------------------------------------------------------

TEST(MfdStatusUpdateParserTest, EntriesOfDifferentLengthsFillTheStatusBytesTheyCarry) {
    // Entry 1: pulse channel 0x0102, length 5, state 0x81. Entry 2: signal value channel 300,
    // length 10, six status bytes.
    const Bytes data = Concat(Header(400001, 1), {0x5A, 2,                                          //
                                                  5, 0x02, 0x01, 0, 0x81,                            //
                                                  10, 0x2C, 0x01, 5, 0x01, 0x02, 0x10, 0x20, 0x30, 0x40});
    // An entry's length counts its own byte, the two id bytes, the type and the status bytes, so
    // length - 4 status bytes follow. Length 5 carries one and length 10 carries six. The id is
    // low byte first: 2C 01 is 0x012C, or 300.
    const auto message = ArveloMfdStatusUpdateParser().GetMessage(Frame(data, 0x17, 0xFF, 3));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->sourceAddress, 0x17);
    EXPECT_EQ(message->headerByte, 0x5A);
    ASSERT_EQ(message->entries.size(), 2u);
    EXPECT_EQ(message->entries[0].channelId, 0x0102u);
    EXPECT_EQ(message->entries[0].type, 0u);
    EXPECT_EQ(message->entries[0].value, 0x81u);
    // Status bytes the entry does not carry stay zero, and value repeats the first status byte,
    // here 0x81 with its top bit kept.
    EXPECT_EQ(message->entries[0].status, (std::array<uint8_t, 6>{0x81, 0, 0, 0, 0, 0}));
    EXPECT_EQ(message->entries[1].channelId, 300u);
    EXPECT_EQ(message->entries[1].type, 5u);
    EXPECT_EQ(message->entries[1].value, 0x01u);
    EXPECT_EQ(message->entries[1].status, (std::array<uint8_t, 6>{0x01, 0x02, 0x10, 0x20, 0x30, 0x40}));
}

TEST(MfdStatusUpdateParserTest, EdgeShapesOfValidFrames) {
    struct Case {
        const char* name;
        Bytes payload;  // from byte 11
        size_t entries;
        uint32_t lastValue;
        std::array<uint8_t, 6> lastStatus;
    };
    // The limits of the length byte: 4 is the smallest valid entry and leaves value and status at
    // zero, while 12 carries eight status bytes, of which the array keeps 1 to 6 and drops 7 and
    // 8. The count alone decides how many entries are read, so bytes left after the last one are
    // no error.
    const std::vector<Case> cases = {
        {"count zero", {0x00, 0}, 0, 0, {}},
        {"count zero with trailing bytes", {0x00, 0, 0xEE, 0xEE}, 0, 0, {}},
        {"entry of length 4 has no status", {0x00, 1, 4, 0x07, 0x00, 1}, 1, 0, {}},
        {"dimmer at 55 percent", {0x00, 1, 6, 0x2C, 0x01, 3, 0x01, 55}, 1, 1, {0x01, 55, 0, 0, 0, 0}},
        {"longer entry keeps six status bytes", {0x00, 1, 12, 1, 0, 5, 1, 2, 3, 4, 5, 6, 7, 8}, 1, 1,
         {1, 2, 3, 4, 5, 6}},
        {"bytes after the announced entries are not read", {0x00, 1, 5, 1, 0, 0, 1, 0, 0, 0}, 1, 1, {1, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = ArveloMfdStatusUpdateParser().GetMessage(Frame(Concat(Header(400001, 1), c.payload)));
        ASSERT_NE(message, nullptr);
        ASSERT_EQ(message->entries.size(), c.entries);
        // With a count of zero there is no last entry, and calling back() on an empty vector is
        // undefined behaviour.
        if (c.entries > 0) {
            EXPECT_EQ(message->entries.back().value, c.lastValue);
            EXPECT_EQ(message->entries.back().status, c.lastStatus);
        }
    }
}

TEST(MfdStatusUpdateParserTest, AnotherSubIdGivesNoEntries) {
    // Not accepted by the registry; asked directly, the parser reads nothing past the header.
    const auto message = ArveloMfdStatusUpdateParser().GetMessage(Frame(Concat(Header(400001, 2), {0x5A, 1, 5})));
    ASSERT_NE(message, nullptr);
    // The payload's 0x5A would have shown up here. Its count of 1 with a lone length byte would
    // also be malformed under sub-id 1, yet nothing is thrown, because the sub-id is checked
    // first.
    EXPECT_EQ(message->headerByte, 0);
    EXPECT_TRUE(message->entries.empty());
}

// ---- Malformed bridge frames -------------------------------------------------------------------

TEST(MfdBridgeBadInputTest, InconsistentFramesAreRejectedWithoutReadingPastTheEnd) {
    // Every frame below is built with its exact length, so that a read past its end is seen by the
    // sanitizers.
    const Bytes detail = ServiceDetail(15, 1, 2, 3, 4, 5, "abc");
    struct Case {
        const char* name;
        bool status;  // status update, else network management
        Bytes data;
        const char* reason;
    };
    // The reasons show the order of checks for each entry: a byte must be left for it, its length
    // must cover the fixed part (4 for status, 12 for management), and it must end within the
    // frame. With count 3 and one whole entry, the first is read and the second finds no byte. A
    // length of 0 has to be refused because it would not move the read forward.
    const std::vector<Case> cases = {
        {"status: 11-byte header only", true, Header(400001, 1), "frame ends before the entry count"},
        {"status: no entry count", true, Concat(Header(400001, 1), {0x00}), "frame ends before the entry count"},
        {"status: count 1, no entry", true, Concat(Header(400001, 1), {0x00, 1}),
         "more entries announced than the frame holds"},
        {"status: count larger than the entries", true, Concat(Header(400001, 1), {0x00, 3, 5, 1, 0, 0, 1}),
         "more entries announced than the frame holds"},
        {"status: entry length 0", true, Concat(Header(400001, 1), {0x00, 2, 0, 1, 0, 0, 1}),
         "entry shorter than its channel id and type"},
        {"status: entry length 3", true, Concat(Header(400001, 1), {0x00, 1, 3, 1, 0, 0}),
         "entry shorter than its channel id and type"},
        {"status: entry runs past the end", true, Concat(Header(400001, 1), {0x00, 1, 10, 1, 0, 5, 1}),
         "entry runs past the end of the frame"},
        {"status: second entry runs past the end", true,
         Concat(Header(400001, 1), {0x00, 2, 5, 1, 0, 0, 1, 255, 2, 0, 0, 1}), "entry runs past the end of the frame"},
        {"management: 16 bytes", false, Concat(Header(400000, 1), {1, 2, 3, 4, 5}), "shorter than 17 bytes"},
        {"management: 11 bytes", false, Header(400000, 4), "shorter than 17 bytes"},
        {"management: count larger than the entries", false, Concat(Concat(Header(400000, 4), {0, 0, 0, 3}), detail),
         "more service details announced than the frame holds"},
        {"management: entry length 0", false, Concat(Header(400000, 4), {0, 0, 0, 1, 0, 0xEE}),
         "service detail shorter than its fields"},
        {"management: entry shorter than its fields", false,
         Concat(Header(400000, 4), {0, 0, 0, 1, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
         "service detail shorter than its fields"},
        {"management: entry runs past the end", false,
         Concat(Header(400000, 4), Concat({0, 0, 0, 1}, Bytes(detail.begin(), detail.end() - 1))),
         "service detail runs past the end of the frame"},
        {"management: text runs past its entry", false,
         Concat(Header(400000, 4), Concat({0, 0, 0, 1}, ServiceDetail(13, 1, 0, 0, 0, 0, "ab"))),
         "service detail text runs past its entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        // Source 0x2A is the decimal 42 that the expected log line names.
        const CanRawMessage raw = Frame(c.data, 0x2A);
        if (c.status) {
            EXPECT_THROW(ArveloMfdStatusUpdateParser().GetMessage(raw), base::BadRawMessageException);
        } else {
            EXPECT_THROW(ArveloMfdNetworkManagementParser().GetMessage(raw), base::BadRawMessageException);
        }
        const std::string kind = c.status ? "MFD status update" : "MFD network management";
        // Comparing the whole list demands exactly one warning per frame. The byte count comes
        // from the case itself: the 11-byte status header must be reported as "(11 bytes)". The
        // text-past-its-entry case shows why the reason matters: its two characters lie inside the
        // frame, but an entry of length 13 has room for one.
        EXPECT_EQ(logs.Messages("WARNING"),
                  std::vector<std::string>{"Malformed " + kind + " from address 42 (" + std::to_string(c.data.size()) +
                                           " bytes): " + c.reason});
    }
}

TEST(MfdBridgeBadInputTest, TheRegistryYieldsNoMessageForAMalformedFrame) {
    base::MessageParsingHandler<CanRawMessage> registry;
    registry.RegisterParser<ArveloMfdStatusUpdateParser>();
    LogCapture logs;
    // The header is a valid status update, so the parser is chosen and fails only on the missing
    // second entry. The registry turns the exception into a null result and an ERROR line, so its
    // callers have to check for null and need no handler for this exception.
    EXPECT_EQ(registry.GetMessage<ArveloMfdStatusUpdate>(Frame(Concat(Header(400001, 1), {0x00, 2, 5, 1, 0, 0, 1}))),
              nullptr);
    EXPECT_EQ(logs.Count("Error calling GetMessage() on specific message parser: ", "ERROR"), 1u);
}

// ---- Control update ----------------------------------------------------------------------------

TEST(MfdControlUpdateParserTest, BuildsTheControlFrameByteForByte) {
    struct Case {
        const char* name;
        uint8_t type;
        uint16_t channel;
        uint8_t value;
        uint16_t level;
        Bytes payload;  // from byte 11
    };
    // After FF FF 01 comes one entry: length, channel id low byte first, type and value. That
    // makes length 5, or 6 when type 3 adds the level. Channel 500 is 0x01F4, sent as F4 01. A
    // dimmer sends 0 as its value whatever the message holds, and only the low byte of its level,
    // so 0x0132 goes out as 0x32.
    const std::vector<Case> cases = {
        {"pulse on", 0, 12, 1, 0, {0xFF, 0xFF, 0x01, 5, 12, 0, 0, 1}},
        {"pulse off, level ignored", 0, 500, 0, 77, {0xFF, 0xFF, 0x01, 5, 0xF4, 0x01, 0, 0}},
        {"momentary pressed", 1, 0x0102, 1, 0, {0xFF, 0xFF, 0x01, 5, 0x02, 0x01, 1, 1}},
        {"momentary released", 1, 7, 0, 0, {0xFF, 0xFF, 0x01, 5, 7, 0, 1, 0}},
        {"dimmer 55 on channel 300", 3, 300, 0, 55, {0xFF, 0xFF, 0x01, 6, 0x2C, 0x01, 3, 0, 55}},
        {"dimmer value ignored", 3, 1, 1, 100, {0xFF, 0xFF, 0x01, 6, 1, 0, 3, 0, 100}},
        {"dimmer level low byte", 3, 1, 0, 0x0132, {0xFF, 0xFF, 0x01, 6, 1, 0, 3, 0, 0x32}},
        {"other type takes the short entry", 5, 9, 4, 50, {0xFF, 0xFF, 0x01, 5, 9, 0, 5, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArveloMfdControlUpdate message;
        message.type = c.type;
        message.channelId = c.channel;
        message.value = c.value;
        message.level = c.level;
        message.destinationAddress = 0x10;  // control updates always go to every node
        const auto raw = ArveloMfdControlUpdateParser().GetRawMessage(message);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->pgn, kProprietaryPgn);
        EXPECT_EQ(raw->destinationAddress, 255);
        EXPECT_EQ(raw->transferMethod, CanRawMessage::kFastPacket);
        EXPECT_EQ(raw->priority, 7u);
        const Bytes header = {kWordLow, kWordHigh, 0xFF, 0xFF, 0x82, 0x1A, 0x06, 0xF0, 0xFF, 0x00, 0x02};
        const Bytes expected = Concat(header, c.payload);
        EXPECT_EQ(raw->data, expected);
        // The 11 header bytes plus the payload of 8 give 19; the level byte of type 3 makes it 20.
        EXPECT_EQ(raw->data.size(), c.type == 3 ? 20u : 19u);
    }
}

// ---- Bootloader-information request ------------------------------------------------------------

TEST(ArveloBootloadingMessageParserTest, BuildsTheTwelveByteRequest) {
    ArveloBootloadingMessage message;
    // A new message already has usable units and socket id, but its sub-id is 0. The sender must
    // set the request sub-id, or the frame would not be a request that CanParse recognises.
    EXPECT_EQ(message.sourceUnit, 0xF0);
    EXPECT_EQ(message.destinationUnit, 0xFF);
    EXPECT_EQ(message.bootloaderSocketId, 0xFF);
    EXPECT_EQ(message.subId, 0);
    message.subId = ArveloBootloadingMessage::kRequestSubId;
    message.destinationAddress = 255;
    message.sourceAddress = 12;
    const auto raw = ArveloBootloadingMessageParser().GetRawMessage(message);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->destinationAddress, 255);
    EXPECT_EQ(raw->sourceAddress, 12);
    EXPECT_EQ(raw->transferMethod, CanRawMessage::kFastPacket);
    EXPECT_EQ(raw->priority, 7u);
    // The twelfth byte is the bootloader socket id, left at its default of 0xFF. The id 200100 is
    // 0x030DA4, sent as A4 0D 03.
    EXPECT_EQ(raw->data, (Bytes{kWordLow, kWordHigh, 0xFF, 0xFF, 0xA4, 0x0D, 0x03, 0xF0, 0xFF, 0x00, 176, 0xFF}));
    // What the builder produces must be accepted by the same parser, which ties the two directions
    // together.
    EXPECT_TRUE(ArveloBootloadingMessageParser().CanParse(*raw));
}

TEST(ArveloBootloadingMessageParserTest, ParsesARequestAndRejectsAShortOne) {
    const auto message =
        ArveloBootloadingMessageParser().GetMessage(Frame(Concat(Header(200100, 176, 0x07, 0x0A), {2}), 0x30, 0xFF, 3));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->sourceAddress, 0x30);
    EXPECT_EQ(message->destinationAddress, 0xFF);
    EXPECT_EQ(message->sourceUnit, 0x07);
    EXPECT_EQ(message->destinationUnit, 0x0A);
    EXPECT_EQ(message->bootloaderSocketId, 2);
    // The frame carries sub-id 176, but GetMessage does not copy it, so the field keeps its
    // default. Code that handles a parsed request must not branch on subId.
    EXPECT_EQ(message->subId, 0);

    LogCapture logs;
    // A bare header lacks the socket id at byte 11, one byte short of the required twelve. The log
    // names the source in decimal: 0x30 is 48.
    EXPECT_THROW(ArveloBootloadingMessageParser().GetMessage(Frame(Header(200100, 176), 0x30)),
                 base::BadRawMessageException);
    EXPECT_TRUE(logs.Contains("Malformed bootloader request from address 48 (11 bytes)", "WARNING"));
}

}  // namespace
}  // namespace qel::core::n2k
