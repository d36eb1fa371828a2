/*
 * Checks how CAN identifiers are put together and taken apart, and which identifiers and data
 * lengths a Frame accepts. Two tables drive the identifier tests: one feeds both forms of
 * ComposeCanId, the other checks the fields from ParseCanId and composes them again, so the two
 * directions must agree. The Frame tests cover masking to the identifier width, the limit of eight
 * data bytes in the different ways of building a frame, and the exception for longer data.
 */
#include "n2k/can_id.h"
#include "n2k/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace qel::n2k {
namespace {

// Inputs for composing and the identifier expected from them. The priority is wider than its 3
// bits on purpose, so that a row can hold a value that has to be masked.
struct IdCase {
    uint32_t priority;
    uint32_t pgn;
    uint8_t destination;
    uint8_t source;
    uint32_t id;
};

class ComposeCanIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(ComposeCanIdTest, GivesTheIdentifier) {
    const IdCase& c = GetParam();
    EXPECT_EQ(ComposeCanId(c.priority, c.pgn, c.destination, c.source), c.id);

    core::n2k::CanRawMessage message;
    message.priority = c.priority;
    message.pgn = c.pgn;
    message.destinationAddress = c.destination;
    message.sourceAddress = c.source;
    EXPECT_EQ(ComposeCanId(message), c.id);
}

// In the first row 6 << 26 gives 0x18000000, PGN 60928 is 0xEE00 and adds 0x00EE0000, and
// destination 0xFF and source 0x0C fill the low two bytes. In the PDU2 row PGN 127508 is 0x1F214,
// whose low byte 0x14 takes the place of the destination. In the last row 9 keeps only its low
// three bits, which is 1, giving 0x04000000.
INSTANTIATE_TEST_SUITE_P(
    Examples, ComposeCanIdTest,
    ::testing::Values(IdCase{6, 60928, 255, 12, 0x18EEFF0C},   // address claim, PDU1
                      IdCase{3, 126720, 35, 12, 0x0DEF230C},   // proprietary, PDU1 with data page 1
                      IdCase{2, 127508, 99, 12, 0x09F2140C},   // PDU2: the destination is not used
                      IdCase{6, 59904 + 1, 7, 1, 0x18EA0701},  // PDU1 drops the PGN's low byte
                      IdCase{6, 59904 + 0x80, 7, 1, 0x18EA0701},
                      IdCase{0, 60928, 255, 12, 0x00EEFF0C},   // priority 0 leaves bits 26-28 clear
                      IdCase{7, 126208, 10, 5, 0x1DED0A05},    // group function, data page 1
                      IdCase{9, 60928, 255, 12, 0x04EEFF0C}));  // priority wider than 3 bits is masked

// For a PDU2 identifier, which carries no destination, the expected destination is 255 and the PGN
// keeps its low byte. For PDU1 that byte is the destination, and the PGN's low byte is 0.
struct ParseCase {
    uint32_t id;
    uint8_t priority;
    uint32_t pgn;
    uint8_t destination;
    uint8_t source;
};

class ParseCanIdTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCanIdTest, TakesTheIdentifierApart) {
    const ParseCase& c = GetParam();
    const CanIdFields fields = ParseCanId(c.id);
    EXPECT_EQ(fields.priority, c.priority);
    EXPECT_EQ(fields.pgn, c.pgn);
    EXPECT_EQ(fields.destination, c.destination);
    EXPECT_EQ(fields.source, c.source);
    // And back again, for a PDU1 identifier with its destination.
    EXPECT_EQ(ComposeCanId(fields.priority, fields.pgn, fields.destination, fields.source), c.id);
}

INSTANTIATE_TEST_SUITE_P(Examples, ParseCanIdTest,
                         ::testing::Values(ParseCase{0x18EEFF0C, 6, 60928, 255, 12},
                                           ParseCase{0x09F2140C, 2, 127508, 255, 12},
                                           ParseCase{0x0DEF230C, 3, 126720, 35, 12},
                                           ParseCase{0x18EA0701, 6, 59904, 7, 1},
                                           ParseCase{0x1DED0A05, 7, 126208, 10, 5},
                                           // PDU format 237 with data page 0 is not 126208
                                           ParseCase{0x1CED0A05, 7, 60672, 10, 5}));

TEST(FrameTest, MasksTheIdentifierToItsWidth) {
    // Surplus bits are dropped without an error: 29 bits remain for an extended frame and 11 for a
    // standard one.
    EXPECT_EQ(Frame(0xFFFFFFFF, true, {}).id, 0x1FFFFFFFu);
    EXPECT_EQ(Frame(0xFFFFFFFF, false, {}).id, 0x7FFu);
    EXPECT_EQ(Frame::Extended(0xFFFFFFFF, {1}).id, 0x1FFFFFFFu);
    EXPECT_EQ(Frame::Standard(0xFFFFFFFF, {1}).id, 0x7FFu);
    EXPECT_TRUE(Frame::Extended(1, {}).extended);
    EXPECT_FALSE(Frame::Standard(1, {}).extended);
}

TEST(FrameTest, TakesZeroToEightBytesInEveryForm) {
    // Nine bytes of real storage, so the refused count of 9 still describes valid memory and only
    // the length rule is tested.
    const std::array<uint8_t, 9> buffer{1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (size_t count = 0; count <= 9; ++count) {
        SCOPED_TRACE("count " + std::to_string(count));
        const std::vector<uint8_t> bytes(buffer.begin(), buffer.begin() + count);
        if (count <= 8) {
            EXPECT_EQ(Frame(0x100, true, bytes).data, bytes);
            EXPECT_EQ(Frame::Extended(0x100, bytes).data, bytes);
            EXPECT_EQ(Frame::Standard(0x100, buffer.data(), count).data, bytes);
        } else {
            EXPECT_THROW(Frame(0x100, true, bytes), std::out_of_range);
            EXPECT_THROW(Frame::Extended(0x100, bytes), std::out_of_range);
            EXPECT_THROW(Frame::Standard(0x100, buffer.data(), count), std::out_of_range);
        }
    }
    EXPECT_THROW(Frame::Extended(0x100, {1, 2, 3, 4, 5, 6, 7, 8, 9}), std::out_of_range);
}

TEST(FrameTest, TooManyBytesNamesTheFault) {
    try {
        Frame(0, true, std::vector<uint8_t>(9));
        // FAIL returns from the test without throwing, so the handler below sees only what the
        // constructor threw.
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Too many data bytes");
    }
}

TEST(FrameTest, RefusesAnOversizedCountBeforeReadingTheBuffer) {
    // Eight bytes of storage and a count of 200: refused without touching byte 8 on (ASan would see it).
    const std::array<uint8_t, 8> buffer{};
    // A bare pointer says nothing about the size of its storage, so the count has to be checked
    // before the copy. Checking afterwards would already have read 192 bytes past the end.
    EXPECT_THROW(Frame::Extended(0x100, buffer.data(), 200), std::out_of_range);
}

}  // namespace
}  // namespace qel::n2k
