/*
 * Checks how proprietary CAN frames are built, recognised and read. A small message class with its
 * parser uses the shared helpers: GetRawMessage puts an eleven-byte header before the payload,
 * CanParse decides by length, manufacturer word, message id and sub-id, and ReadProprietaryHeader
 * takes the fields out again. Bytes built by the sample parser serve as the good frame, which the
 * acceptance test then damages one byte at a time, so a change to the header layout shows up in
 * several tests at once.
 */
#include "base/bad_raw_message_exception.h"
#include "base/time_stamp.h"
#include "core/n2k/can_base_message.h"
#include "core/n2k/proprietary_header.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qel::core::n2k {
namespace {

// A proprietary class as the catalogue declares them: id 200100, sub-id 176, a two-byte payload.
class SampleProprietary : public CanBaseMessage {
public:
    // The builder test expects this number in the raw message, although it sets no such field
    // itself.
    uint32_t GetPgn() const override { return kProprietaryPgn; }
    uint8_t value = 0;
};

class SampleProprietaryParser : public ProprietaryMessageParser<SampleProprietary> {
public:
    // The same pair goes into the header in GetRawMessage. If one place changes alone, the parser
    // refuses the frames it builds.
    SampleProprietaryParser() : ProprietaryMessageParser(200100, 176) {}
    std::unique_ptr<SampleProprietary> GetMessage(const CanRawMessage& raw) const override {
        // Called for its length check: a frame shorter than the header throws here, before a
        // message is made.
        ReadProprietaryHeader(raw);
        auto message = std::make_unique<SampleProprietary>();
        CopyAddressing(raw, *message);
        return message;
    }
    std::unique_ptr<CanRawMessage> GetRawMessage(const SampleProprietary& message) const override {
        auto raw = CreateProprietaryRawMessage(message, ProprietaryHeader{200100, kOwnUnitByte, kAllUnits, 176});
        // The header fills bytes 0 to 10, so this lands in byte 11.
        raw->data.push_back(message.value);
        return raw;
    }
};

// Any-sub-id parser of the same id (the module status report keeps its record count in byte 10).
class AnySubIdParser : public ProprietaryMessageParser<SampleProprietary> {
public:
    // nullopt turns off the sub-id comparison, while the id 100600 must still match.
    AnySubIdParser() : ProprietaryMessageParser(100600, std::nullopt) {}
    // The tests call just CanParse on this parser, so neither conversion needs a result.
    std::unique_ptr<SampleProprietary> GetMessage(const CanRawMessage&) const override { return nullptr; }
    std::unique_ptr<CanRawMessage> GetRawMessage(const SampleProprietary&) const override { return nullptr; }
};

// Takes the bytes by value, so a caller's vector stays as it was and can serve as the base of the
// next damaged copy.
CanRawMessage Frame(std::vector<uint8_t> data) {
    CanRawMessage raw;
    raw.pgn = kProprietaryPgn;
    raw.data = std::move(data);
    return raw;
}

TEST(CanBaseMessageTest, CreateRawMessageStartsEveryBuilder) {
    SampleProprietary message;
    EXPECT_EQ(message.sourceAddress, 0);
    EXPECT_EQ(message.destinationAddress, 0);
    EXPECT_EQ(message.transferMethod, CanRawMessage::kSingleFrame);
    // These values differ from the defaults checked above, so a field that was not copied would be
    // noticed.
    message.sourceAddress = 12;
    message.destinationAddress = 35;
    message.transferMethod = CanRawMessage::kIsoTransportBroadcast;

    const std::unique_ptr<CanRawMessage> raw = CreateRawMessage(message);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->pgn, kProprietaryPgn);
    EXPECT_EQ(raw->sourceAddress, 12);
    EXPECT_EQ(raw->destinationAddress, 35);
    EXPECT_EQ(raw->transferMethod, CanRawMessage::kIsoTransportBroadcast);
    // Priority has no counterpart in the message. It stays 0 here, and the proprietary builder
    // raises it to 7.
    EXPECT_EQ(raw->priority, 0u);
    EXPECT_TRUE(raw->data.empty());
    EXPECT_TRUE(raw->timeStamp.expired());
}

TEST(ProprietaryHeaderTest, ManufacturerWordCarriesCodeReservedBitsAndMarineGroup) {
    EXPECT_EQ(kManufacturerCode, QEL_NMEA_MANUFACTURER_CODE);
    // Bits 0 to 10 hold the code, 11 and 12 are both set, and 13 to 15 hold the group. A word of
    // 0x9FFE, for example, splits into 0x7FE, 3 and 4.
    EXPECT_EQ(kManufacturerWord & 0x7FF, kManufacturerCode);
    EXPECT_EQ((kManufacturerWord >> 11) & 0x3, 0x3);
    EXPECT_EQ(kManufacturerWord >> 13, 4);
}

TEST(ProprietaryHeaderTest, BuildsTheHeaderAndFixesTransferAndPriority) {
    SampleProprietary message;
    message.destinationAddress = 35;
    message.transferMethod = CanRawMessage::kSingleFrame;  // overridden: proprietary frames are fast packets
    message.value = 0x5A;
    const std::unique_ptr<CanRawMessage> raw = SampleProprietaryParser().GetRawMessage(message);

    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->transferMethod, CanRawMessage::kFastPacket);
    EXPECT_EQ(raw->priority, 7u);
    EXPECT_EQ(raw->destinationAddress, 35);
    // Multi-byte fields go low byte first, so 200100 = 0x030DA4 becomes A4 0D 03. Bytes 7 and 8
    // are the source and destination unit, byte 10 the sub-id and byte 11 the payload.
    const std::vector<uint8_t> expected{static_cast<uint8_t>(kManufacturerWord & 0xFF),
                                        static_cast<uint8_t>(kManufacturerWord >> 8),
                                        0xFF, 0xFF,                                  // CRC field, stamped on sending
                                        0xA4, 0x0D, 0x03,                            // 200100
                                        0xF0, 0xFF, 0x00, 176, 0x5A};
    EXPECT_EQ(raw->data, expected);
}

TEST(ProprietaryHeaderTest, AcceptsOnlyItsOwnFrames) {
    const SampleProprietaryParser parser;
    EXPECT_EQ(parser.GetPgn(), kProprietaryPgn);
    SampleProprietary message;
    std::vector<uint8_t> good = SampleProprietaryParser().GetRawMessage(message)->data;
    EXPECT_TRUE(parser.CanParse(Frame(good)));
    // The braces hold two iterators, so this copies bytes 0 to 10 as a range. A frame with no
    // payload is still accepted.
    EXPECT_TRUE(parser.CanParse(Frame({good.begin(), good.begin() + 11})));  // header alone

    // One byte less cuts off the sub-id.
    EXPECT_FALSE(parser.CanParse(Frame({good.begin(), good.begin() + 10})));  // 10 bytes
    EXPECT_FALSE(parser.CanParse(Frame({})));
    std::vector<uint8_t> otherMaker = good;
    // Flips the lowest bit of the manufacturer code.
    otherMaker[0] ^= 0x01;
    EXPECT_FALSE(parser.CanParse(Frame(otherMaker)));
    std::vector<uint8_t> otherGroup = good;
    // Bit 7 of this byte is bit 15 of the word, so the group turns from 4 to 0 while the code
    // stays the same.
    otherGroup[1] ^= 0x80;
    EXPECT_FALSE(parser.CanParse(Frame(otherGroup)));
    std::vector<uint8_t> otherId = good;
    // Changes the top byte of the id: 0x030DA4 becomes 0x040DA4.
    otherId[6] = 0x04;
    EXPECT_FALSE(parser.CanParse(Frame(otherId)));
    std::vector<uint8_t> otherSubId = good;
    otherSubId[10] = 177;
    EXPECT_FALSE(parser.CanParse(Frame(otherSubId)));

    // Without a sub-id to test, byte 10 is free.
    std::vector<uint8_t> status = good;
    status[4] = 0xF8;  // 100600 = 0x0188F8
    status[5] = 0x88;
    status[6] = 0x01;
    for (uint8_t count : {0, 3, 255}) {
        status[10] = count;
        EXPECT_TRUE(AnySubIdParser().CanParse(Frame(status)));
    }
}

TEST(ProprietaryHeaderTest, ReadsTheHeaderAndRefusesShortFrames) {
    // The bytes at 2, 3 and 9 have values of their own, so a field read from a wrong offset would
    // give a wrong number below.
    const ProprietaryHeader header =
        ReadProprietaryHeader(Frame({0xFE, 0x9F, 0x12, 0x34, 0x82, 0x1A, 0x06, 0x07, 0x08, 0x09, 0x0A}));
    EXPECT_EQ(header.messageId, 400002u);  // 0x061A82
    EXPECT_EQ(header.sourceUnit, 7);
    EXPECT_EQ(header.destinationUnit, 8);
    EXPECT_EQ(header.subId, 10);
    // Ten zero bytes, one short of a header.
    EXPECT_THROW(ReadProprietaryHeader(Frame(std::vector<uint8_t>(10, 0))), base::BadRawMessageException);
}

}  // namespace
}  // namespace qel::core::n2k
