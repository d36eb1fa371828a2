#include "n2k/can_id.h"
#include "n2k/crc32.h"
#include "n2k/incoming_fast_packet_handler.h"
#include "n2k/outgoing_fast_packet_handler.h"
#include "support/fake_system_time.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::n2k {
namespace {

using core::n2k::CanRawMessage;

constexpr uint32_t kProductInformation = 126996;  // PDU2
constexpr uint32_t kGroupFunction = 126208;       // PDU1
constexpr uint32_t kProprietary = 126720;         // PDU1

std::vector<uint8_t> Payload(size_t size, uint8_t first = 0) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

CanRawMessage Message(uint32_t pgn, std::vector<uint8_t> data, uint8_t source = 12, uint8_t destination = 35) {
    CanRawMessage message;
    message.pgn = pgn;
    message.sourceAddress = source;
    message.destinationAddress = destination;
    message.priority = 3;
    message.transferMethod = CanRawMessage::kFastPacket;
    message.data = std::move(data);
    return message;
}

// The CRC as CRC-32/MPEG-2 over the bytes from 4 on, each group of four taken last byte first and
// the last group filled with 0xFF: written independently of the word-wise code under test.
uint32_t ReferenceCrc(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> stream;
    for (size_t start = 4; start < payload.size(); start += 4) {
        for (size_t i = 4; i-- > 0;) {
            stream.push_back(start + i < payload.size() ? payload[start + i] : 0xFF);
        }
    }
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : stream) {
        crc ^= static_cast<uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

// --- outgoing -------------------------------------------------------------------------------

struct LayoutCase {
    size_t size;
    size_t frames;
    size_t paddingInLastFrame;
};

class FastPacketLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FastPacketLayoutTest, SplitsIntoFramesOfEightBytes) {
    const LayoutCase& c = GetParam();
    OutgoingFastPacketHandler handler;
    const CanRawMessage message = Message(kProductInformation, Payload(c.size, 1));
    const std::vector<Frame> frames = handler.GetCanFrames(message);

    ASSERT_EQ(frames.size(), c.frames);
    std::vector<uint8_t> collected;
    for (size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const Frame& frame = frames[k];
        EXPECT_TRUE(frame.extended);
        EXPECT_EQ(frame.id, ComposeCanId(message));
        ASSERT_EQ(frame.data.size(), 8u);
        EXPECT_EQ(frame.data[0], k);  // sequence 0, frame index k
        if (k == 0) {
            EXPECT_EQ(frame.data[1], c.size);
            collected.insert(collected.end(), frame.data.begin() + 2, frame.data.end());
        } else {
            collected.insert(collected.end(), frame.data.begin() + 1, frame.data.end());
        }
    }
    ASSERT_EQ(collected.size(), c.size + c.paddingInLastFrame);
    EXPECT_EQ(std::vector<uint8_t>(collected.begin(), collected.begin() + c.size), message.data);
    EXPECT_EQ(std::vector<uint8_t>(collected.begin() + c.size, collected.end()),
              std::vector<uint8_t>(c.paddingInLastFrame, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FastPacketLayoutTest,
                         ::testing::Values(LayoutCase{0, 1, 6}, LayoutCase{3, 1, 3}, LayoutCase{6, 1, 0},
                                           LayoutCase{7, 2, 6}, LayoutCase{13, 2, 0}, LayoutCase{14, 3, 6},
                                           LayoutCase{223, 32, 0}));

TEST(OutgoingFastPacketTest, TheLastOf223BytesHasIndex31) {
    OutgoingFastPacketHandler handler;
    const std::vector<Frame> frames = handler.GetCanFrames(Message(kProductInformation, Payload(223)));
    ASSERT_EQ(frames.size(), 32u);
    EXPECT_EQ(frames.back().data[0] & 0x1F, 31);
}

TEST(OutgoingFastPacketTest, RefusesMoreThan223BytesAndKeepsTheCounter) {
    test::LogCapture capture;
    OutgoingFastPacketHandler handler;
    EXPECT_TRUE(handler.GetCanFrames(Message(kProductInformation, Payload(224))).empty());
    EXPECT_TRUE(handler.GetCanFrames(Message(kProductInformation, Payload(1000))).empty());
    EXPECT_EQ(capture.Count("Fast packet payload too long: 224 bytes (PGN: 126996)", "ERROR"), 1u);
    EXPECT_EQ(capture.Count("Fast packet payload too long: 1000 bytes (PGN: 126996)", "ERROR"), 1u);

    // The refused messages used no sequence identifier.
    const std::vector<Frame> frames = handler.GetCanFrames(Message(kProductInformation, Payload(10)));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].data[0] >> 5, 0);
}

TEST(OutgoingFastPacketTest, SequenceCountsPerPgnAndWraps) {
    OutgoingFastPacketHandler handler;
    std::vector<int> sequences;
    for (int i = 0; i < 9; ++i) {
        const std::vector<Frame> frames = handler.GetCanFrames(Message(kProductInformation, Payload(20)));
        for (const Frame& frame : frames) {
            EXPECT_EQ(frame.data[0] >> 5, frames[0].data[0] >> 5);  // one identifier for all its frames
        }
        sequences.push_back(frames[0].data[0] >> 5);
    }
    EXPECT_EQ(sequences, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 0}));
    // Another PGN starts on its own.
    EXPECT_EQ(handler.GetCanFrames(Message(kGroupFunction, Payload(20)))[0].data[0] >> 5, 0);
    EXPECT_EQ(handler.GetCanFrames(Message(kProductInformation, Payload(20)))[0].data[0] >> 5, 1);
}

// --- CRC ------------------------------------------------------------------------------------

TEST(PayloadCrcTest, MatchesTheWorkedExample) {
    const std::vector<uint8_t> payload{0x10, 0x20, 0x00, 0x00, 'a', 'b', 'c'};
    EXPECT_EQ(Crc32(payload, kCrc32Initial, kCrc32Polynomial), 0x6E4026ECu);
    EXPECT_EQ(Crc32(0xFF636261u, kCrc32Initial, kCrc32Polynomial), 0x6E4026ECu);
    EXPECT_EQ(Crc32(std::vector<uint32_t>{0xFF636261u}, kCrc32Initial, kCrc32Polynomial), 0x6E4026ECu);

    std::vector<uint8_t> stamped = payload;
    ASSERT_TRUE(StampPayloadCrc(stamped));
    EXPECT_EQ(stamped, (std::vector<uint8_t>{0x10, 0x20, 0xEC, 0x26, 'a', 'b', 'c'}));
}

TEST(PayloadCrcTest, AgreesWithByteWiseMpeg2ForEveryLength) {
    for (size_t size = 0; size <= 223; ++size) {
        const std::vector<uint8_t> payload = Payload(size, static_cast<uint8_t>(size * 7));
        const uint32_t expected = size <= 4 ? kCrc32Initial : ReferenceCrc(payload);
        EXPECT_EQ(Crc32(payload, kCrc32Initial, kCrc32Polynomial), expected) << "size " << size;
    }
}

TEST(PayloadCrcTest, IgnoresTheHeaderAndTheCrcField) {
    std::vector<uint8_t> a = Payload(11);
    std::vector<uint8_t> b = a;
    b[0] ^= 0xFF;
    b[3] ^= 0xFF;
    EXPECT_EQ(Crc32(a, kCrc32Initial, kCrc32Polynomial), Crc32(b, kCrc32Initial, kCrc32Polynomial));
    b[10] ^= 0x01;
    EXPECT_NE(Crc32(a, kCrc32Initial, kCrc32Polynomial), Crc32(b, kCrc32Initial, kCrc32Polynomial));
}

TEST(PayloadCrcTest, ShortPayloadsAreNeverWrittenPast) {
    for (size_t size = 0; size < 4; ++size) {
        std::vector<uint8_t> payload = Payload(size);
        EXPECT_FALSE(StampPayloadCrc(payload));
        EXPECT_EQ(payload, Payload(size));
    }
    std::vector<uint8_t> four = Payload(4);
    EXPECT_TRUE(StampPayloadCrc(four));  // covers nothing: the initial value's low bytes
    EXPECT_EQ(four, (std::vector<uint8_t>{0, 1, 0xFF, 0xFF}));
}

TEST(OutgoingFastPacketTest, StampsTheCrcOfProprietaryPayloadsOnly) {
    OutgoingFastPacketHandler handler;
    const std::vector<uint8_t> data{0xFE, 0x9F, 0xFF, 0xFF, 0x10, 0x20, 0x30, 0xF0, 0xFF, 0x00, 0x05};
    const CanRawMessage message = Message(kProprietary, data);
    const std::vector<Frame> frames = handler.GetCanFrames(message);
    ASSERT_EQ(frames.size(), 2u);

    const uint32_t crc = ReferenceCrc(data);  // two words: bytes 4-7, bytes 8-10 and 0xFF
    std::vector<uint8_t> sent(frames[0].data.begin() + 2, frames[0].data.end());
    sent.insert(sent.end(), frames[1].data.begin() + 1, frames[1].data.begin() + 6);
    std::vector<uint8_t> expected = data;
    expected[2] = static_cast<uint8_t>(crc);
    expected[3] = static_cast<uint8_t>(crc >> 8);
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(message.data, data);  // the caller's message is unchanged

    // The same bytes under another PGN go out as they are.
    const std::vector<Frame> plain = handler.GetCanFrames(Message(kGroupFunction, data));
    EXPECT_EQ(plain[0].data[4], 0xFF);
    EXPECT_EQ(plain[0].data[5], 0xFF);
}

// --- incoming -------------------------------------------------------------------------------

class IncomingFastPacketTest : public ::testing::Test {
protected:
    std::vector<Frame> Split(const CanRawMessage& message) { return _outgoing.GetCanFrames(message); }

    // Feeds the frames in order; returns every completed message.
    std::vector<CanRawMessage> Feed(const std::vector<Frame>& frames) {
        std::vector<CanRawMessage> done;
        for (const Frame& frame : frames) {
            if (std::optional<CanRawMessage> message = handler.ParseIncomingFastPacket(frame)) {
                done.push_back(std::move(*message));
            }
        }
        return done;
    }

    std::shared_ptr<test::FakeSystemTime> clock = std::make_shared<test::FakeSystemTime>();
    IncomingFastPacketHandler handler{clock};
    test::LogCapture capture;

private:
    OutgoingFastPacketHandler _outgoing;
};

TEST_F(IncomingFastPacketTest, RoundTripsEverySize) {
    for (size_t size : {0, 1, 5, 6, 7, 13, 14, 100, 222, 223}) {
        SCOPED_TRACE("size " + std::to_string(size));
        CanRawMessage message = Message(kGroupFunction, Payload(size, 3), 17, 42);
        message.priority = 5;
        const std::vector<CanRawMessage> done = Feed(Split(message));
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].pgn, kGroupFunction);
        EXPECT_EQ(done[0].sourceAddress, 17);
        EXPECT_EQ(done[0].destinationAddress, 42);
        EXPECT_EQ(done[0].priority, 5u);
        EXPECT_EQ(done[0].transferMethod, CanRawMessage::kFastPacket);
        EXPECT_TRUE(done[0].timeStamp.expired());
        EXPECT_EQ(done[0].data, message.data);
        EXPECT_EQ(handler.GetPacketsInProgress(), 0u);
    }
    // A broadcast PGN arrives with the global address.
    const std::vector<CanRawMessage> done = Feed(Split(Message(kProductInformation, Payload(30), 17, 42)));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].destinationAddress, 255);
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(IncomingFastPacketTest, AFrameOutOfOrderDropsThePacket) {
    std::vector<Frame> frames = Split(Message(kGroupFunction, Payload(30)));  // 5 frames
    ASSERT_EQ(frames.size(), 5u);
    std::swap(frames[1], frames[2]);
    EXPECT_TRUE(Feed(frames).empty());
    EXPECT_EQ(capture.Messages("ERROR"), std::vector<std::string>{"IncomingFastPacket Error, PGN: 126208 (sequence 0)"});
    // The rest of the packet meets no packet in progress.
    EXPECT_EQ(capture.Count("Mid-transfer FastPacket received but no active socket (PGN: 126208, seq: 0)", "WARNING"),
              3u);
    EXPECT_EQ(handler.GetPacketsInProgress(), 0u);
}

TEST_F(IncomingFastPacketTest, ARepeatedFrameDropsThePacket) {
    std::vector<Frame> frames = Split(Message(kGroupFunction, Payload(30)));
    frames.insert(frames.begin() + 2, frames[1]);
    EXPECT_TRUE(Feed(frames).empty());
    EXPECT_EQ(capture.Count("IncomingFastPacket Error, PGN: 126208 (sequence 0)", "ERROR"), 1u);
}

TEST_F(IncomingFastPacketTest, InterleavedPacketsBothComplete) {
    // Two sources with the same PGN and sequence identifier, and one source with two identifiers.
    const CanRawMessage fromA = Message(kGroupFunction, Payload(40, 1), 10, 35);
    const CanRawMessage fromB = Message(kGroupFunction, Payload(33, 100), 11, 35);
    const std::vector<Frame> a = Split(fromA);
    OutgoingFastPacketHandler otherSender;
    const std::vector<Frame> b = otherSender.GetCanFrames(fromB);
    const CanRawMessage secondOfA = Message(kGroupFunction, Payload(25, 50), 10, 35);
    const std::vector<Frame> a2 = Split(secondOfA);  // sequence 1
    ASSERT_EQ(a[0].data[0] >> 5, b[0].data[0] >> 5);

    std::vector<Frame> mixed;
    for (size_t i = 0; i < std::max({a.size(), b.size(), a2.size()}); ++i) {
        for (const std::vector<Frame>* frames : {&a, &b, &a2}) {
            if (i < frames->size()) {
                mixed.push_back((*frames)[i]);
            }
        }
    }
    const std::vector<CanRawMessage> done = Feed(mixed);
    ASSERT_EQ(done.size(), 3u);
    std::vector<std::vector<uint8_t>> payloads;
    for (const CanRawMessage& message : done) {
        payloads.push_back(message.data);
    }
    EXPECT_EQ(payloads.size(), 3u);
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), fromA.data), payloads.end());
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), fromB.data), payloads.end());
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), secondOfA.data), payloads.end());
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(IncomingFastPacketTest, AMidTransferFrameWithoutAPacketIsDropped) {
    const std::vector<Frame> frames = Split(Message(kProprietary, Payload(20)));
    EXPECT_FALSE(handler.ParseIncomingFastPacket(frames[1]).has_value());
    EXPECT_EQ(capture.Messages("WARNING"),
              std::vector<std::string>{"Mid-transfer FastPacket received but no active socket (PGN: 126720, seq: 0)"});
}

TEST_F(IncomingFastPacketTest, ANewFirstFrameReplacesTheUnfinishedPacket) {
    std::vector<Frame> first = Split(Message(kGroupFunction, Payload(20, 1)));
    for (int i = 0; i < 7; ++i) {
        Split(Message(kGroupFunction, Payload(1)));  // bring the sender's counter back to 0
    }
    const CanRawMessage again = Message(kGroupFunction, Payload(20, 9));
    const std::vector<Frame> second = Split(again);
    ASSERT_EQ(second[0].data[0] >> 5, 0);

    EXPECT_TRUE(Feed({first[0], first[1]}).empty());
    const std::vector<CanRawMessage> done = Feed(second);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].data, again.data);
    EXPECT_EQ(capture.Messages("WARNING"),
              std::vector<std::string>{"FastPacket received. Replacing none completed(PGN: 126208, seq: 0)"});
}

TEST_F(IncomingFastPacketTest, FramesOfImpossibleSizesAreDroppedSafely) {
    const uint32_t id = ComposeCanId(3, kGroupFunction, 35, 12);
    // No bytes at all; a first frame without its length byte.
    EXPECT_FALSE(handler.ParseIncomingFastPacket(Frame::Extended(id, {})).has_value());
    EXPECT_FALSE(handler.ParseIncomingFastPacket(Frame::Extended(id, {0x00})).has_value());
    // An 11-bit frame is no NMEA 2000 frame, however complete it looks.
    EXPECT_FALSE(handler.ParseIncomingFastPacket(Frame::Standard(0x123, {0x00, 2, 1, 2})).has_value());
    EXPECT_EQ(handler.GetPacketsInProgress(), 0u);

    // A length no fast packet can carry is refused at once.
    for (uint8_t length : {224, 255}) {
        capture.Clear();
        EXPECT_FALSE(handler.ParseIncomingFastPacket(Frame::Extended(id, {0x20, length, 1, 2, 3, 4, 5, 6})).has_value());
        EXPECT_EQ(handler.GetPacketsInProgress(), 0u);
        EXPECT_EQ(capture.Count("FastPacket announcing " + std::to_string(length) + " bytes dropped (PGN: 126208, seq: 1)",
                                "WARNING"),
                  1u);
    }

    // A short frame in the middle would shift every later byte: the packet ends there.
    capture.Clear();
    EXPECT_FALSE(handler.ParseIncomingFastPacket(Frame::Extended(id, {0x40, 20, 1, 2, 3, 4, 5, 6})).has_value());
    EXPECT_FALSE(handler.ParseIncomingFastPacket(Frame::Extended(id, {0x41, 7, 8, 9})).has_value());
    EXPECT_EQ(handler.GetPacketsInProgress(), 0u);
    EXPECT_EQ(capture.Count("IncomingFastPacket short frame, PGN: 126208 (sequence 2, index 1, 3 payload bytes)", "ERROR"),
              1u);
    EXPECT_FALSE(handler.ParseIncomingFastPacket(Frame::Extended(id, {0x42, 10, 11, 12, 13, 14, 15, 16})).has_value());

    // A short frame that holds the rest of the payload completes it.
    const std::optional<CanRawMessage> shortEnd = [&] {
        handler.ParseIncomingFastPacket(Frame::Extended(id, {0x60, 9, 1, 2, 3, 4, 5, 6}));
        return handler.ParseIncomingFastPacket(Frame::Extended(id, {0x61, 7, 8, 9}));
    }();
    ASSERT_TRUE(shortEnd.has_value());
    EXPECT_EQ(shortEnd->data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // So does a short first frame of a small payload.
    const std::optional<CanRawMessage> shortFirst = handler.ParseIncomingFastPacket(Frame::Extended(id, {0x80, 2, 7, 8}));
    ASSERT_TRUE(shortFirst.has_value());
    EXPECT_EQ(shortFirst->data, (std::vector<uint8_t>{7, 8}));
}

TEST_F(IncomingFastPacketTest, APacketSilentForThreeSecondsIsDropped) {
    const std::vector<Frame> frames = Split(Message(kGroupFunction, Payload(20)));  // 3 frames
    Feed({frames[0]});
    clock->Advance(std::chrono::nanoseconds(2999999999));
    Feed({frames[1]});  // still in time
    clock->Advance(std::chrono::seconds(3));
    EXPECT_TRUE(Feed({frames[2]}).empty());  // too late: ignored and the packet dropped, no log
    EXPECT_EQ(handler.GetPacketsInProgress(), 0u);
    EXPECT_TRUE(capture.Messages("ERROR").empty());
}

TEST_F(IncomingFastPacketTest, AgeingKeepsOnlyLivePackets) {
    const std::vector<Frame> old = Split(Message(kGroupFunction, Payload(20), 1));
    const std::vector<Frame> live = Split(Message(kGroupFunction, Payload(20), 2));
    Feed({old[0]});
    clock->Advance(std::chrono::seconds(2));
    Feed({live[0]});
    handler.DeleteOldFastPackets();
    EXPECT_EQ(handler.GetPacketsInProgress(), 2u);
    clock->Advance(std::chrono::seconds(1) + std::chrono::nanoseconds(1));
    handler.DeleteOldFastPackets();
    ASSERT_EQ(handler.GetPacketsInProgress(), 1u);
    // The survivor still completes.
    EXPECT_EQ(Feed({live[1], live[2]}).size(), 1u);
}

}  // namespace
}  // namespace qel::n2k
