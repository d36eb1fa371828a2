// The ISO transport protocol of the link, frame by frame: the message handler turns outgoing
// messages into frames and received frames into messages, the link's command registry runs the
// transport commands on the received ones, and every answer goes back through the bus interface
// into the send queue, as on the bus.
#include "base/uv/loop.h"
#include "core/n2k/iso_transport_protocol_parser.h"
#include "core/n2k/n2k_catalogue.h"
#include "core/n2k/nmea_address_claim.h"
#include "n2k/communicator.h"
#include "n2k/iso_transport_protocol.h"
#include "n2k/iso_transport_protocol_commands.h"
#include "n2k/nmea_bus_membership.h"
#include "n2k/nmea_message_handler.h"
#include "support/fake_communicator.h"
#include "support/fake_system_time.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::n2k {
namespace {

using core::n2k::CanRawMessage;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kOwnNode = 2;   // the node's address in these tests
constexpr uint8_t kPeer = 35;
constexpr uint32_t kPgnList = 126464;     // 0x01EE00
constexpr uint32_t kProductInfo = 126996;  // 0x01F014

// Identifiers of transport frames, priority 6.
uint32_t CmId(uint8_t destination, uint8_t source) {
    return 0x18EC0000u | static_cast<uint32_t>(destination) << 8 | source;
}
uint32_t DtId(uint8_t destination, uint8_t source) {
    return 0x18EB0000u | static_cast<uint32_t>(destination) << 8 | source;
}

Bytes Counting(size_t size, uint8_t first = 1) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

// The bus interface of the node: what is sent goes into the message handler's send queue, as the
// communicator's SendRawMessage does, and is recorded.
class LoopbackCommunicator : public test::FakeCommunicator {
public:
    explicit LoopbackCommunicator(std::shared_ptr<NmeaMessageHandler> handler) : _handler(std::move(handler)) {}
    void SendRawMessage(std::unique_ptr<CanRawMessage> message) override {
        _handler->QueueForSend(*message);
        FakeCommunicator::SendRawMessage(std::move(message));
    }

private:
    std::shared_ptr<NmeaMessageHandler> _handler;
};

struct SentWireFrame {
    uint32_t id;
    Bytes data;
    bool operator==(const SentWireFrame& other) const { return id == other.id && data == other.data; }
};

std::ostream& operator<<(std::ostream& out, const SentWireFrame& frame) {
    out << std::hex << frame.id << ":";
    for (const uint8_t byte : frame.data) {
        out << ' ' << static_cast<unsigned>(byte);
    }
    return out << std::dec;
}

class IsoTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        core::n2k::RegisterN2kParsers(*parsers);
        handler->Init({}, parsers, membership);
        communicator->SetParsingHandler(parsers);
        handler->SetIsoTransport(transport);
        RegisterIsoTransportProtocolCommands(*linkCommands, transport);
        ClaimAddress();
    }

    // Other nodes hold the lower addresses: the node ends on kOwnNode.
    void ClaimAddress() {
        core::n2k::NmeaAddressClaim lower;  // NAME 0 wins every conflict
        for (int i = 0; i < 50 && !membership->IsAddressClaimed(); ++i) {
            membership->PeriodicChecks();
            if (membership->GetClaimState() == AddressClaimState::WaitFor250msOrCanrx &&
                membership->GetSourceAddress() < kOwnNode) {
                lower.sourceAddress = membership->GetSourceAddress();
                membership->OnAddressClaim(lower);
                continue;
            }
            clock->Advance(milliseconds(251));
        }
        ASSERT_TRUE(membership->IsAddressClaimed());
        ASSERT_EQ(membership->GetSourceAddress(), kOwnNode);
        Drain();  // the claims
        communicator->ClearSent();
    }

    // Every frame the send queue yields until it is empty, in order.
    std::vector<SentWireFrame> Drain() {
        std::vector<SentWireFrame> frames;
        while (handler->SendQueueSize() > 0) {
            for (const Frame& frame : handler->GetCanFramesFromSendQueue()) {
                frames.push_back({frame.id, frame.data});
            }
        }
        return frames;
    }

    std::vector<SentWireFrame> Send(uint32_t pgn, Bytes payload, uint32_t method, uint8_t destination) {
        CanRawMessage message;
        message.pgn = pgn;
        message.destinationAddress = destination;
        message.transferMethod = method;
        message.priority = 3;
        message.data = std::move(payload);
        handler->QueueForSend(message);
        return Drain();
    }

    // Hands the frames to the node as the receive pump would, runs the message pump over what they
    // become, and returns the frames the node sends in answer. Completed messages (those of other
    // PGNs than the transport's own) are collected in `delivered`.
    std::vector<SentWireFrame> Receive(const std::vector<SentWireFrame>& frames) {
        for (const SentWireFrame& frame : frames) {
            handler->HandleIncomingFrame(Frame::Extended(frame.id, frame.data));
            while (std::unique_ptr<CanRawMessage> message = handler->PopIncoming()) {
                linkCommands->HandleMessage(*message);
                if (message->pgn != 60416 && message->pgn != 60160) {
                    delivered.push_back(*message);
                }
            }
        }
        return Drain();
    }

    void Cleanups(int count) {
        for (int i = 0; i < count; ++i) {
            handler->Cleanup();
        }
    }

    // Runs the link's periodic tick every 20 ms of the fake clock until every broadcast has gone,
    // draining the send queue after each; returns the frames with the milliseconds at which they
    // left (from the call).
    std::vector<std::pair<long, SentWireFrame>> PaceBroadcasts(std::vector<SentWireFrame> first = {}) {
        std::vector<std::pair<long, SentWireFrame>> timed;
        for (const SentWireFrame& frame : first) {
            timed.push_back({0, frame});
        }
        for (long ms = 20; transport->BroadcastsWaiting() > 0 && ms < 100000; ms += 20) {
            clock->Advance(milliseconds(20));
            handler->Cleanup();
            for (const SentWireFrame& frame : Drain()) {
                timed.push_back({ms, frame});
            }
        }
        return timed;
    }

    std::shared_ptr<test::FakeSystemTime> clock = std::make_shared<test::FakeSystemTime>();
    std::shared_ptr<core::ICommunicator::ParsingHandler> parsers =
        std::make_shared<core::ICommunicator::ParsingHandler>();
    std::shared_ptr<NmeaBusMembership> membership = std::make_shared<NmeaBusMembership>(clock);
    std::shared_ptr<NmeaMessageHandler> handler = std::make_shared<NmeaMessageHandler>(clock);
    std::shared_ptr<LoopbackCommunicator> communicator = std::make_shared<LoopbackCommunicator>(handler);
    std::shared_ptr<IsoTransportProtocol> transport =
        std::make_shared<IsoTransportProtocol>(communicator, handler, clock);
    std::shared_ptr<core::ICommunicator::CommandHandler> linkCommands =
        std::make_shared<core::ICommunicator::CommandHandler>(parsers);
    std::vector<CanRawMessage> delivered;
};

TEST_F(IsoTransportTest, BroadcastFramesLeaveAtLeastFiftyMillisecondsApart) {
    // The announcement leaves at once, each packet no sooner than 50 ms after the frame before it
    // has left the send queue; a second broadcast waits for the first.
    std::vector<SentWireFrame> first = Send(kPgnList, Counting(9), CanRawMessage::kIsoTransportBroadcast, 17);
    ASSERT_EQ(first.size(), 1u);
    handler->QueueForSend([] {
        CanRawMessage second;
        second.pgn = kProductInfo;
        second.transferMethod = CanRawMessage::kIsoTransportBroadcast;
        second.data = Counting(8, 0x30);
        return second;
    }());
    const std::vector<std::pair<long, SentWireFrame>> timed = PaceBroadcasts(first);
    std::vector<SentWireFrame> frames;
    for (size_t i = 0; i < timed.size(); ++i) {
        frames.push_back(timed[i].second);
        if (i > 0) {
            EXPECT_GE(timed[i].first - timed[i - 1].first, 50) << "frame " << i;
        }
    }
    EXPECT_EQ(frames, (std::vector<SentWireFrame>{
                          {CmId(255, kOwnNode), {0x20, 0x09, 0x00, 0x02, 0xFF, 0x00, 0xEE, 0x01}},
                          {DtId(255, kOwnNode), {0x01, 1, 2, 3, 4, 5, 6, 7}},
                          {DtId(255, kOwnNode), {0x02, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                          {CmId(255, kOwnNode), {0x20, 0x08, 0x00, 0x02, 0xFF, 0x14, 0xF0, 0x01}},
                          {DtId(255, kOwnNode), {0x01, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36}},
                          {DtId(255, kOwnNode), {0x02, 0x37, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                      }));
    // Messages of their own, each counted as sent; nothing kept.
    EXPECT_EQ(communicator->Sent().size(), 6u);
    EXPECT_EQ(transport->GetOutgoing().Size(), 0u);
}

TEST_F(IsoTransportTest, BroadcastWaitsWhileItsLastFrameIsStillQueued) {
    Send(kPgnList, Counting(9), CanRawMessage::kIsoTransportBroadcast, 17);
    // Something else keeps the send queue busy: the next packet waits until it has drained, and
    // then still 50 ms.
    CanRawMessage other;
    other.pgn = 126993;
    other.data = Bytes(8, 1);
    handler->QueueForSend(other);
    clock->Advance(milliseconds(200));
    handler->Cleanup();
    EXPECT_EQ(handler->SendQueueSize(), 1u);
    Drain();
    handler->Cleanup();
    clock->Advance(milliseconds(49));
    handler->Cleanup();
    EXPECT_EQ(handler->SendQueueSize(), 0u);
    clock->Advance(milliseconds(1));
    handler->Cleanup();
    EXPECT_EQ(Drain(), (std::vector<SentWireFrame>{{DtId(255, kOwnNode), {0x01, 1, 2, 3, 4, 5, 6, 7}}}));
}

TEST_F(IsoTransportTest, OnePeerHasOneSessionAtATime) {
    // Two messages to the peer and one to another node: the second to the peer waits.
    EXPECT_EQ(Send(kPgnList, Counting(9), CanRawMessage::kIsoTransportConnection, kPeer),
              (std::vector<SentWireFrame>{{CmId(kPeer, kOwnNode), {0x10, 0x09, 0x00, 0x02, 0xFF, 0x00, 0xEE, 0x01}}}));
    EXPECT_TRUE(Send(kPgnList, Counting(10, 0x20), CanRawMessage::kIsoTransportConnection, kPeer).empty());
    EXPECT_EQ(Send(kProductInfo, Counting(8), CanRawMessage::kIsoTransportConnection, 36),
              (std::vector<SentWireFrame>{{CmId(36, kOwnNode), {0x10, 0x08, 0x00, 0x02, 0xFF, 0x14, 0xF0, 0x01}}}));
    EXPECT_EQ(transport->GetOutgoing().Size(), 3u);

    // The first session's packets, then its acknowledgement starts the second (same PGN).
    EXPECT_EQ(Receive({{CmId(kOwnNode, kPeer), {0x11, 2, 1, 0xFF, 0xFF, 0x00, 0xEE, 0x01}}}).size(), 2u);
    EXPECT_EQ(Receive({{CmId(kOwnNode, kPeer), {0x13, 0x09, 0x00, 0x02, 0xFF, 0x00, 0xEE, 0x01}}}),
              (std::vector<SentWireFrame>{{CmId(kPeer, kOwnNode), {0x10, 0x0A, 0x00, 0x02, 0xFF, 0x00, 0xEE, 0x01}}}));
    EXPECT_EQ(transport->GetOutgoing().Size(), 2u);
    const std::vector<SentWireFrame> second = Receive({{CmId(kOwnNode, kPeer), {0x11, 2, 1, 0xFF, 0xFF, 0x00, 0xEE, 0x01}}});
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].data, (Bytes{0x01, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26}));
    EXPECT_TRUE(Receive({{CmId(kOwnNode, kPeer), {0x13, 0x0A, 0x00, 0x02, 0xFF, 0x00, 0xEE, 0x01}}}).empty());
    EXPECT_EQ(transport->GetOutgoing().Size(), 1u);  // the one to 36
}

TEST_F(IsoTransportTest, ClearToSendAsksForNoMorePacketsThanTheSenderAllows) {
    // Five packets, at most two per clear-to-send.
    EXPECT_EQ(Receive({{CmId(kOwnNode, kPeer), {0x10, 0x23, 0x00, 0x05, 0x02, 0x00, 0xEE, 0x01}}}),
              (std::vector<SentWireFrame>{{CmId(kPeer, kOwnNode), {0x11, 0x02, 0x01, 0xFF, 0xFF, 0x00, 0xEE, 0x01}}}));
    std::vector<SentWireFrame> answers;
    for (uint8_t sequence = 1; sequence <= 5; ++sequence) {
        const Bytes data = {sequence, sequence, sequence, sequence, sequence, sequence, sequence, sequence};
        for (const SentWireFrame& frame : Receive({{DtId(kOwnNode, kPeer), data}})) {
            answers.push_back(frame);
        }
    }
    EXPECT_EQ(answers, (std::vector<SentWireFrame>{
                           {CmId(kPeer, kOwnNode), {0x11, 0x02, 0x03, 0xFF, 0xFF, 0x00, 0xEE, 0x01}},
                           {CmId(kPeer, kOwnNode), {0x11, 0x01, 0x05, 0xFF, 0xFF, 0x00, 0xEE, 0x01}},
                           {CmId(kPeer, kOwnNode), {0x13, 0x23, 0x00, 0x05, 0xFF, 0x00, 0xEE, 0x01}},
                       }));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].data.size(), 35u);
}

TEST_F(IsoTransportTest, PacketsNotYetClearedAreDroppedAndTheNextWindowStartsAtTheFirstMissing) {
    test::LogCapture log;
    const auto packet = [](uint8_t sequence) {
        return SentWireFrame{DtId(kOwnNode, kPeer), Bytes(8, sequence)};
    };
    // Five packets, at most two per clear-to-send; packet 3 comes before it was asked for.
    Receive({{CmId(kOwnNode, kPeer), {0x10, 0x23, 0x00, 0x05, 0x02, 0x00, 0xEE, 0x01}}});
    EXPECT_TRUE(Receive({packet(1), packet(3)}).empty());
    EXPECT_EQ(log.Count("ISO transport packet 3 not cleared, dropped (PGN: 126464, source: 35, packets: 5)",
                        "WARNING"),
              1u);
    // Once 2 has come, the next window is 3 and 4, and the transfer completes as cleared.
    EXPECT_EQ(Receive({packet(2)}),
              (std::vector<SentWireFrame>{{CmId(kPeer, kOwnNode), {0x11, 0x02, 0x03, 0xFF, 0xFF, 0x00, 0xEE, 0x01}}}));
    EXPECT_EQ(Receive({packet(3), packet(4)}),
              (std::vector<SentWireFrame>{{CmId(kPeer, kOwnNode), {0x11, 0x01, 0x05, 0xFF, 0xFF, 0x00, 0xEE, 0x01}}}));
    EXPECT_EQ(Receive({packet(5)}).size(), 1u);  // the acknowledgement
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].data, (Bytes{1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3,
                                        4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5}));
}

TEST_F(IsoTransportTest, ConnectionModeSendsThePacketsTheDestinationAsksFor) {
    const Bytes payload = Counting(20, 0x40);
    EXPECT_EQ(Send(kProductInfo, payload, CanRawMessage::kIsoTransportConnection, kPeer),
              (std::vector<SentWireFrame>{{CmId(kPeer, kOwnNode), {0x10, 0x14, 0x00, 0x03, 0xFF, 0x14, 0xF0, 0x01}}}));
    EXPECT_EQ(transport->GetOutgoing().Size(), 1u);

    const SentWireFrame clearToSendAll{CmId(kOwnNode, kPeer), {0x11, 0x03, 0x01, 0xFF, 0xFF, 0x14, 0xF0, 0x01}};
    EXPECT_EQ(Receive({clearToSendAll}),
              (std::vector<SentWireFrame>{
                  {DtId(kPeer, kOwnNode), {0x01, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46}},
                  {DtId(kPeer, kOwnNode), {0x02, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D}},
                  {DtId(kPeer, kOwnNode), {0x03, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0xFF}},
              }));
    // Asked again (the destination lost them): the same packets again, until it acknowledges.
    EXPECT_EQ(Receive({clearToSendAll}).size(), 3u);
    EXPECT_EQ(transport->GetOutgoing().Size(), 1u);
    // The destination's acknowledgement ends the transfer: asked for after that, nothing comes.
    EXPECT_TRUE(Receive({{CmId(kOwnNode, kPeer), {0x13, 0x14, 0x00, 0x03, 0xFF, 0x14, 0xF0, 0x01}}}).empty());
    EXPECT_EQ(transport->GetOutgoing().Size(), 0u);
    EXPECT_TRUE(Receive({clearToSendAll}).empty());
}

TEST_F(IsoTransportTest, AbortEndsOnlyTheTransferOfItsPgnAndTheOldestTransferAnswers) {
    Send(kProductInfo, Counting(10, 0x10), CanRawMessage::kIsoTransportConnection, kPeer);
    Send(kProductInfo, Counting(10, 0x20), CanRawMessage::kIsoTransportConnection, kPeer);
    ASSERT_EQ(transport->GetOutgoing().Size(), 2u);

    // The oldest of two transfers to one node for one PGN answers.
    const std::vector<SentWireFrame> first = Receive({{CmId(kOwnNode, kPeer), {0x11, 1, 1, 0xFF, 0xFF, 0x14, 0xF0, 0x01}}});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].data, (Bytes{0x01, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16}));

    Receive({{CmId(kOwnNode, kPeer), {0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0x00, 0xEE, 0x01}}});  // PGN 126464
    EXPECT_EQ(transport->GetOutgoing().Size(), 2u);
    Receive({{CmId(kOwnNode, 36), {0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0x14, 0xF0, 0x01}}});  // another node
    EXPECT_EQ(transport->GetOutgoing().Size(), 2u);
    // An abort, like an acknowledgement, ends every transfer to its sender for its PGN.
    EXPECT_TRUE(Receive({{CmId(kOwnNode, kPeer), {0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0x14, 0xF0, 0x01}}}).empty());
    EXPECT_EQ(transport->GetOutgoing().Size(), 0u);
}

TEST_F(IsoTransportTest, SessionsTimeOutUnlessThePeerKeepsClearingToSend) {
    Send(kProductInfo, Counting(20), CanRawMessage::kIsoTransportConnection, kPeer);
    Send(kPgnList, Counting(10), CanRawMessage::kIsoTransportConnection, kPeer);  // waits its turn

    // A slow receiver that clears one packet a second is served to the end.
    for (uint8_t next = 1; next <= 3; ++next) {
        clock->Advance(milliseconds(1000));
        Cleanups(1);
        EXPECT_EQ(Receive({{CmId(kOwnNode, kPeer), {0x11, 1, next, 0xFF, 0xFF, 0x14, 0xF0, 0x01}}}).size(), 1u);
    }
    // A clear-to-send that holds the transfer leaves it 1.05 s.
    EXPECT_TRUE(Receive({{CmId(kOwnNode, kPeer), {0x11, 0, 4, 0xFF, 0xFF, 0x14, 0xF0, 0x01}}}).empty());
    clock->Advance(milliseconds(1050));
    Cleanups(1);
    EXPECT_EQ(transport->GetOutgoing().Size(), 2u);
    clock->Advance(milliseconds(1));
    Cleanups(1);
    // Timed out: the waiting transfer starts.
    EXPECT_EQ(transport->GetOutgoing().Size(), 1u);
    EXPECT_EQ(Drain(), (std::vector<SentWireFrame>{{CmId(kPeer, kOwnNode), {0x10, 0x0A, 0x00, 0x02, 0xFF, 0x00, 0xEE, 0x01}}}));

    // Unanswered, its request lasts 1.25 s.
    clock->Advance(milliseconds(1250));
    Cleanups(1);
    EXPECT_EQ(transport->GetOutgoing().Size(), 1u);
    clock->Advance(milliseconds(1));
    Cleanups(1);
    EXPECT_EQ(transport->GetOutgoing().Size(), 0u);
    EXPECT_TRUE(Receive({{CmId(kOwnNode, kPeer), {0x11, 2, 1, 0xFF, 0xFF, 0x00, 0xEE, 0x01}}}).empty());
}

TEST_F(IsoTransportTest, RequestToSendIsClearedForAllPacketsAndAcknowledged) {
    const Bytes payload = Counting(16, 0xA0);
    // The sender allows any number of packets per clear-to-send (0xFF).
    EXPECT_EQ(Receive({{CmId(kOwnNode, kPeer), {0x10, 0x10, 0x00, 0x03, 0xFF, 0x00, 0xEE, 0x01}}}),
              (std::vector<SentWireFrame>{{CmId(kPeer, kOwnNode), {0x11, 0x03, 0x01, 0xFF, 0xFF, 0x00, 0xEE, 0x01}}}));
    // The packets arrive out of order; the last one completes the message.
    EXPECT_TRUE(Receive({{DtId(kOwnNode, kPeer), {0x03, 0xAE, 0xAF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                         {DtId(kOwnNode, kPeer), {0x01, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}}})
                    .empty());
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(Receive({{DtId(kOwnNode, kPeer), {0x02, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD}}}),
              (std::vector<SentWireFrame>{{CmId(kPeer, kOwnNode), {0x13, 0x10, 0x00, 0x03, 0xFF, 0x00, 0xEE, 0x01}}}));

    ASSERT_EQ(delivered.size(), 1u);
    const CanRawMessage& message = delivered[0];
    EXPECT_EQ(message.pgn, kPgnList);
    EXPECT_EQ(message.sourceAddress, kPeer);
    EXPECT_EQ(message.destinationAddress, kOwnNode);
    EXPECT_EQ(message.transferMethod, CanRawMessage::kIsoTransportConnection);
    EXPECT_EQ(message.priority, 0u);
    EXPECT_TRUE(message.timeStamp.expired());
    EXPECT_EQ(message.data, payload);
    EXPECT_EQ(transport->GetIncoming().GetTransfersInProgress(), 0u);
}

TEST_F(IsoTransportTest, BroadcastIsReassembledWithoutAnswer) {
    EXPECT_TRUE(Receive({{CmId(255, kPeer), {0x20, 0x09, 0x00, 0x02, 0xFF, 0x14, 0xF0, 0x01}},
                         {DtId(255, kPeer), {0x01, 1, 2, 3, 4, 5, 6, 7}},
                         {DtId(255, kPeer), {0x02, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}})
                    .empty());
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].pgn, kProductInfo);
    EXPECT_EQ(delivered[0].destinationAddress, 255);
    EXPECT_EQ(delivered[0].transferMethod, CanRawMessage::kIsoTransportBroadcast);
    EXPECT_EQ(delivered[0].data, Counting(9));
}

TEST_F(IsoTransportTest, TransfersAreKeptPerSenderAndKind) {
    const SentWireFrame request{CmId(kOwnNode, kPeer), {0x10, 0x0E, 0x00, 0x02, 0xFF, 0x00, 0xEE, 0x01}};
    const SentWireFrame announcement{CmId(255, kPeer), {0x20, 0x0E, 0x00, 0x02, 0xFF, 0x14, 0xF0, 0x01}};
    Receive({request, {DtId(kOwnNode, kPeer), {0x01, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}}});
    // A second request from the sender starts over: its first packet is forgotten.
    Receive({request, {DtId(kOwnNode, kPeer), {0x02, 2, 2, 2, 2, 2, 2, 2}}});
    EXPECT_TRUE(delivered.empty());
    // A broadcast from the same sender runs beside it; packets find their transfer by destination.
    Receive({announcement, {DtId(255, kPeer), {0x01, 5, 5, 5, 5, 5, 5, 5}}});
    Receive({{DtId(kOwnNode, kPeer), {0x01, 1, 1, 1, 1, 1, 1, 1}}});
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].pgn, kPgnList);
    EXPECT_EQ(delivered[0].data, (Bytes{1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2}));
    Receive({{DtId(255, kPeer), {0x02, 6, 6, 6, 6, 6, 6, 6}}});
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].pgn, kProductInfo);
    EXPECT_EQ(delivered[1].data, (Bytes{5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6}));
    // Packets without a transfer are dropped silently.
    test::LogCapture log;
    EXPECT_TRUE(Receive({{DtId(kOwnNode, 40), {0x01, 1, 1, 1, 1, 1, 1, 1}}}).empty());
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_EQ(log.Count("", "WARNING") + log.Count("", "ERROR"), 0u);
}

TEST_F(IsoTransportTest, RepeatedAndStrayPacketsNeverCompleteATransfer) {
    test::LogCapture log;
    Receive({{CmId(kOwnNode, kPeer), {0x10, 0x15, 0x00, 0x03, 0xFF, 0x00, 0xEE, 0x01}}});
    Receive({{DtId(kOwnNode, kPeer), {0x01, 1, 1, 1, 1, 1, 1, 1}},
             {DtId(kOwnNode, kPeer), {0x01, 9, 9, 9, 9, 9, 9, 9}},    // repeated
             {DtId(kOwnNode, kPeer), {0x00, 9, 9, 9, 9, 9, 9, 9}},    // there is no packet 0
             {DtId(kOwnNode, kPeer), {0x04, 9, 9, 9, 9, 9, 9, 9}}});  // beyond the announced three
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(log.Count("ISO transport packet 1 repeated, dropped (PGN: 126464, source: 35, packets: 3)", "WARNING"),
              1u);
    EXPECT_EQ(log.Count("out of range, dropped", "WARNING"), 2u);
    // The transfer goes on with the first packet 1.
    EXPECT_EQ(Receive({{DtId(kOwnNode, kPeer), {0x02, 2, 2, 2, 2, 2, 2, 2}},
                       {DtId(kOwnNode, kPeer), {0x03, 3, 3, 3, 3, 3, 3, 3}}})
                  .size(),
              1u);  // the acknowledgement
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].data, (Bytes{1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3}));
}

TEST_F(IsoTransportTest, MalformedConnectionManagementIsRefused) {
    test::LogCapture log;
    struct Case {
        const char* name;
        SentWireFrame frame;
        const char* log;  // an expected line, or empty for none
    };
    const std::vector<Case> cases = {
        {"short request", {CmId(kOwnNode, kPeer), {0x10, 0x10, 0x00, 0x03, 0xFF, 0x00, 0xEE}},
         "Error executing command"},
        {"short clear-to-send", {CmId(kOwnNode, kPeer), {0x11, 0x03, 0x01}}, "Error executing command"},
        {"unknown control byte", {CmId(kOwnNode, kPeer), {0x12, 0x10, 0x00, 0x03, 0xFF, 0x00, 0xEE, 0x01}}, ""},
        {"more bytes than packets hold",
         {CmId(kOwnNode, kPeer), {0x10, 0x16, 0x00, 0x03, 0xFF, 0x00, 0xEE, 0x01}},
         "ISO transport announcement refused: 22 bytes in 3 packets (PGN: 126464, source: 35)"},
        {"no packets", {CmId(255, kPeer), {0x20, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xEE, 0x01}},
         "ISO transport announcement refused: 0 bytes in 0 packets"},
        {"no bytes", {CmId(kOwnNode, kPeer), {0x10, 0x00, 0x00, 0x01, 0xFF, 0x00, 0xEE, 0x01}},
         "ISO transport announcement refused: 0 bytes in 1 packets (PGN: 126464, source: 35)"},
        {"more packets than the bytes take", {CmId(kOwnNode, kPeer), {0x10, 0x09, 0x00, 0xFF, 0xFF, 0x00, 0xEE, 0x01}},
         "ISO transport announcement refused: 9 bytes in 255 packets (PGN: 126464, source: 35)"},
        {"a broadcast of more packets than its bytes take",
         {CmId(255, kPeer), {0x20, 0x0F, 0x00, 0x04, 0xFF, 0x00, 0xEE, 0x01}},
         "ISO transport announcement refused: 15 bytes in 4 packets (PGN: 126464, source: 35)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        EXPECT_TRUE(Receive({c.frame}).empty());  // no clear-to-send, no abort
        EXPECT_EQ(transport->GetIncoming().GetTransfersInProgress(), 0u);
        if (*c.log == '\0') {
            EXPECT_EQ(log.Count("", "WARNING") + log.Count("", "ERROR"), 0u);
        } else {
            EXPECT_TRUE(log.Contains(c.log)) << ::testing::PrintToString(log.Messages());
        }
    }
    // A refused request leaves the transfer in progress alone.
    Receive({{CmId(kOwnNode, kPeer), {0x10, 0x09, 0x00, 0x02, 0xFF, 0x00, 0xEE, 0x01}},
             {DtId(kOwnNode, kPeer), {0x01, 1, 2, 3, 4, 5, 6, 7}}});
    Receive({cases[3].frame});
    Receive({{DtId(kOwnNode, kPeer), {0x02, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}});
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].data, Counting(9));
}

TEST_F(IsoTransportTest, PayloadsBeyondTheSequenceNumbersAreNotSent) {
    test::LogCapture log;
    EXPECT_TRUE(Send(kPgnList, Bytes(1786, 0x55), CanRawMessage::kIsoTransportBroadcast, 255).empty());
    EXPECT_TRUE(log.Contains("ISO transport cannot carry 1786 bytes (1 to 1785); PGN 126464 dropped.", "ERROR"));
    EXPECT_TRUE(Send(kPgnList, {}, CanRawMessage::kIsoTransportConnection, kPeer).empty());
    EXPECT_EQ(transport->GetOutgoing().Size(), 0u);

    // The largest message: 255 packets, the last one full.
    std::vector<SentWireFrame> frames;
    for (const auto& [ms, frame] :
         PaceBroadcasts(Send(kPgnList, Bytes(1785, 0x55), CanRawMessage::kIsoTransportBroadcast, 255))) {
        frames.push_back(frame);
    }
    ASSERT_EQ(frames.size(), 256u);
    EXPECT_EQ(frames[0].data, (Bytes{0x20, 0xF9, 0x06, 0xFF, 0xFF, 0x00, 0xEE, 0x01}));
    EXPECT_EQ(frames[255].data, (Bytes{0xFF, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}));
}

TEST_F(IsoTransportTest, NothingHappensOnceTheCollaboratorsAreGone) {
    // Without the bus interface the transfer is still kept, and answers are skipped.
    auto alone = std::make_shared<IsoTransportProtocol>(std::weak_ptr<core::ICommunicator>(), handler, clock);
    CanRawMessage message;
    message.pgn = kPgnList;
    message.destinationAddress = kPeer;
    message.transferMethod = CanRawMessage::kIsoTransportConnection;
    message.data = Counting(10);
    alone->SendMultiPacket(message);
    EXPECT_EQ(alone->GetOutgoing().Size(), 1u);
    core::n2k::IsoTransportProtocolConnectionManagementRTS request;
    request.sourceAddress = kPeer;
    request.totalMessageSize = 9;
    request.totalPackets = 2;
    alone->OnRequestToSend(request);
    EXPECT_EQ(alone->GetIncoming().GetTransfersInProgress(), 1u);
    EXPECT_EQ(handler->SendQueueSize(), 0u);

    // A command whose transport has gone parses and does nothing.
    handler->SetIsoTransport(nullptr);
    transport.reset();
    EXPECT_TRUE(Receive({{CmId(kOwnNode, kPeer), {0x10, 0x09, 0x00, 0x02, 0xFF, 0x00, 0xEE, 0x01}}}).empty());
}

// Outgoing sessions on a script: at each step the clock is moved to the step's time and the link's
// periodic tick runs, then the node sends a message or receives a frame; the step lists the frames
// that leave the send queue and the warnings logged.
constexpr uint32_t kConfigurationInfo = 126998;  // 0x01F016

Bytes PgnTail(uint32_t pgn) {
    return {static_cast<uint8_t>(pgn), static_cast<uint8_t>(pgn >> 8), static_cast<uint8_t>(pgn >> 16)};
}

SentWireFrame CmFrame(uint32_t id, Bytes head, uint32_t pgn) {
    for (const uint8_t byte : PgnTail(pgn)) {
        head.push_back(byte);
    }
    return {id, head};
}

// The node's request to send (no limit per clear-to-send) and its aborts.
SentWireFrame RtsTo(uint8_t peer, uint32_t pgn, size_t size) {
    const auto packets = static_cast<uint8_t>((size + 6) / 7);
    return CmFrame(CmId(peer, kOwnNode),
                   {0x10, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), packets, 0xFF}, pgn);
}
SentWireFrame AbortTo(uint8_t peer, uint32_t pgn, uint8_t reason) {
    return CmFrame(CmId(peer, kOwnNode), {0xFF, reason, 0xFF, 0xFF, 0xFF}, pgn);
}
SentWireFrame TimeoutAbortTo(uint8_t peer, uint32_t pgn) {
    return AbortTo(peer, pgn, 3);
}
// The node's ISO acknowledgement that turns a request down: cannot respond (busy).
SentWireFrame BusyTo(uint8_t peer, uint32_t pgn) {
    Bytes data = {3, 0xFF, 0xFF, 0xFF, 0xFF};
    for (const uint8_t byte : PgnTail(pgn)) {
        data.push_back(byte);
    }
    return {0x18E80000u | static_cast<uint32_t>(peer) << 8 | kOwnNode, data};
}
// A peer's clear-to-send and acknowledgement.
SentWireFrame CtsFrom(uint8_t peer, uint32_t pgn, uint8_t count, uint8_t next) {
    return CmFrame(CmId(kOwnNode, peer), {0x11, count, next, 0xFF, 0xFF}, pgn);
}
SentWireFrame EomFrom(uint8_t peer, uint32_t pgn, size_t size) {
    const auto packets = static_cast<uint8_t>((size + 6) / 7);
    return CmFrame(CmId(kOwnNode, peer),
                   {0x13, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), packets, 0xFF}, pgn);
}
// The node's data packet `sequence` of a Counting payload of `size` bytes.
SentWireFrame PacketTo(uint8_t peer, size_t size, uint8_t sequence) {
    const Bytes payload = Counting(size);
    Bytes data(8, 0xFF);
    data[0] = sequence;
    for (size_t i = 0; i < 7 && (sequence - 1u) * 7 + i < size; ++i) {
        data[1 + i] = payload[(sequence - 1u) * 7 + i];
    }
    return {DtId(peer, kOwnNode), data};
}

struct Outgoing {
    uint32_t pgn;
    uint8_t destination;
    size_t size;  // a Counting payload
};

struct SessionStep {
    long at;  // ms on the fake clock
    std::optional<Outgoing> send;
    std::optional<SentWireFrame> receive;
    std::vector<SentWireFrame> out;
    std::vector<std::string> warnings;
};

class OutgoingSessionTest : public IsoTransportTest {
protected:
    void Run(const std::vector<SessionStep>& steps) {
        test::LogCapture log;
        long now = 0;
        for (size_t i = 0; i < steps.size(); ++i) {
            const SessionStep& step = steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.at) + " ms");
            ASSERT_GE(step.at, now);
            clock->Advance(milliseconds(step.at - now));
            now = step.at;
            log.Clear();
            handler->Cleanup();
            std::vector<SentWireFrame> out = Drain();
            std::vector<SentWireFrame> more;
            if (step.send) {
                more = Send(step.send->pgn, Counting(step.send->size), CanRawMessage::kIsoTransportConnection,
                            step.send->destination);
            } else if (step.receive) {
                more = Receive({*step.receive});
            }
            out.insert(out.end(), more.begin(), more.end());
            EXPECT_EQ(out, step.out);
            EXPECT_EQ(log.Messages("WARNING"), step.warnings);
        }
    }

    static SessionStep At(long at, Outgoing send, std::vector<SentWireFrame> out = {},
                          std::vector<std::string> warnings = {}) {
        return {at, send, std::nullopt, std::move(out), std::move(warnings)};
    }
    static SessionStep At(long at, SentWireFrame receive, std::vector<SentWireFrame> out = {},
                          std::vector<std::string> warnings = {}) {
        return {at, std::nullopt, std::move(receive), std::move(out), std::move(warnings)};
    }
    static SessionStep Tick(long at, std::vector<SentWireFrame> out = {}, std::vector<std::string> warnings = {}) {
        return {at, std::nullopt, std::nullopt, std::move(out), std::move(warnings)};
    }
};

TEST_F(OutgoingSessionTest, AHeldSessionEndsFiveSecondsAfterItsRequestAndWaitingTransfersAgeOut) {
    std::vector<SessionStep> steps = {
        At(0, Outgoing{kPgnList, kPeer, 9}, {RtsTo(kPeer, kPgnList, 9)}),
        At(0, Outgoing{kProductInfo, kPeer, 8}),  // waits behind the first
        At(10, CtsFrom(kPeer, kPgnList, 0, 1)),   // holds
    };
    // The peer holds twice a second, well within the hold time-out; a third transfer joins.
    for (long at = 500; at <= 5000; at += 500) {
        steps.push_back(At(at, CtsFrom(kPeer, kPgnList, 0, 1)));
        if (at == 3000) {
            steps.push_back(At(at, Outgoing{kConfigurationInfo, kPeer, 10}));
        }
    }
    const std::vector<SessionStep> rest = {
        // Past 5 s from its request the session is cut and the peer told; the product information,
        // created 5 s ago, is dropped unstarted (the peer is told it cannot be answered now), so the
        // configuration information takes the turn.
        Tick(5001, {TimeoutAbortTo(kPeer, kPgnList), BusyTo(kPeer, kProductInfo), RtsTo(kPeer, kConfigurationInfo, 10)},
             {"ISO transport: PGN 126464 to 35 kept going past 5000 ms, session aborted.",
              "ISO transport: PGN 126996 to 35 not started within 5000 ms, transfer dropped."}),
        // A late clear-to-send for the cut session finds nothing.
        At(5002, CtsFrom(kPeer, kPgnList, 2, 1)),
        // The new session has its own time: still served once its creation is 5 s past.
        At(6000, CtsFrom(kPeer, kConfigurationInfo, 1, 1), {PacketTo(kPeer, 10, 1)}),
        At(7000, CtsFrom(kPeer, kConfigurationInfo, 0, 2)),
        Tick(8001),
        At(8040, CtsFrom(kPeer, kConfigurationInfo, 1, 2), {PacketTo(kPeer, 10, 2)}),
        At(8100, EomFrom(kPeer, kConfigurationInfo, 10)),
    };
    steps.insert(steps.end(), rest.begin(), rest.end());
    Run(steps);
    EXPECT_EQ(transport->GetOutgoing().Size(), 0u);
}

TEST_F(OutgoingSessionTest, ClearingAPacketAtATimeCannotKeepASessionPastItsLimit) {
    // 20 packets cleared one a second: five have gone when the session is cut, and the transfer
    // to another node meanwhile runs its course.
    std::vector<SessionStep> steps = {
        At(0, Outgoing{kProductInfo, kPeer, 140}, {RtsTo(kPeer, kProductInfo, 140)}),
        At(0, Outgoing{kProductInfo, 36, 9}, {RtsTo(36, kProductInfo, 9)}),
        At(100, CtsFrom(36, kProductInfo, 2, 1), {PacketTo(36, 9, 1), PacketTo(36, 9, 2)}),
        At(200, EomFrom(36, kProductInfo, 9)),
    };
    for (uint8_t next = 1; next <= 5; ++next) {
        steps.push_back(At(next * 1000L, CtsFrom(kPeer, kProductInfo, 1, next), {PacketTo(kPeer, 140, next)}));
    }
    steps.push_back(Tick(5001, {TimeoutAbortTo(kPeer, kProductInfo)},
                         {"ISO transport: PGN 126996 to 35 kept going past 5000 ms, session aborted."}));
    steps.push_back(At(5500, CtsFrom(kPeer, kProductInfo, 1, 6)));
    Run(steps);
    EXPECT_EQ(transport->GetOutgoing().Size(), 0u);
}

TEST_F(OutgoingSessionTest, APeerKeepsAtMostEightTransfersAndTheLargestHolderGivesWayWhenAllAreTaken) {
    const std::string peerFull = "ISO transport: 8 transfers to 35 waiting; PGN 126464 dropped.";
    // The peer's session, then seven waiting (the oldest of them the product information).
    std::vector<SessionStep> steps = {At(0, Outgoing{kPgnList, kPeer, 9}, {RtsTo(kPeer, kPgnList, 9)}),
                                      At(0, Outgoing{kProductInfo, kPeer, 9})};
    for (int i = 2; i < 8; ++i) {
        steps.push_back(At(0, Outgoing{kPgnList, kPeer, 9}));
    }
    steps.push_back(At(0, Outgoing{kPgnList, kPeer, 9}, {BusyTo(kPeer, kPgnList)}, {peerFull}));
    // Three more peers take their eight each: the shared 32 are full.
    for (uint8_t peer = 36; peer <= 38; ++peer) {
        steps.push_back(At(10, Outgoing{kPgnList, peer, 9}, {RtsTo(peer, kPgnList, 9)}));
        for (int i = 1; i < 8; ++i) {
            steps.push_back(At(10, Outgoing{kPgnList, peer, 9}));
        }
    }
    const std::vector<SessionStep> rest = {
        // A fifth peer gets in: of the four holding eight, the one whose waiting transfer is
        // oldest gives it up (nothing of it had gone on the bus); then the next of the three
        // still holding eight.
        // (Drops within a second of the line above are counted, not logged: the next line says so.)
        At(20, Outgoing{kConfigurationInfo, 39, 9}, {BusyTo(kPeer, kProductInfo), RtsTo(39, kConfigurationInfo, 9)}),
        At(20, Outgoing{kConfigurationInfo, 39, 9}, {BusyTo(36, kPgnList)}),
        // The peer with seven is not refused either, while others hold eight; at eight it is.
        At(20, Outgoing{kPgnList, kPeer, 9}, {BusyTo(37, kPgnList)}),
        At(20, Outgoing{kPgnList, kPeer, 9}, {BusyTo(kPeer, kPgnList)}),
        // Its session ends, and the next is the transfer after the one that gave way.
        At(30, CtsFrom(kPeer, kPgnList, 2, 1), {PacketTo(kPeer, 9, 1), PacketTo(kPeer, 9, 2)}),
        At(40, EomFrom(kPeer, kPgnList, 9), {RtsTo(kPeer, kPgnList, 9)}),
        At(40, CtsFrom(kPeer, kProductInfo, 2, 1)),
    };
    steps.insert(steps.end(), rest.begin(), rest.end());
    Run(steps);
    EXPECT_EQ(transport->GetOutgoing().Size(), 31u);
    EXPECT_EQ(transport->GetOutgoing().Count(39), 2u);
    EXPECT_EQ(transport->GetOutgoing().Count(38), 8u);
}

TEST_F(OutgoingSessionTest, ASessionInProgressNeverGivesWay) {
    // 32 peers with a session each and nothing waiting: a newcomer is refused, as is a transfer
    // waiting behind one of the sessions; once a session ends, a newcomer gets in again.
    std::vector<SessionStep> steps;
    for (uint8_t peer = 40; peer < 72; ++peer) {
        steps.push_back(At(0, Outgoing{kPgnList, peer, 9}, {RtsTo(peer, kPgnList, 9)}));
    }
    const std::vector<SessionStep> rest = {
        At(10, Outgoing{kPgnList, kPeer, 9}, {BusyTo(kPeer, kPgnList)},
           {"ISO transport: 32 transfers waiting; PGN 126464 to 35 dropped."}),
        At(10, Outgoing{kProductInfo, 40, 9}, {BusyTo(40, kProductInfo)}),  // counted for the next line
        At(20, CtsFrom(41, kPgnList, 2, 1), {PacketTo(41, 9, 1), PacketTo(41, 9, 2)}),
        At(30, EomFrom(41, kPgnList, 9)),
        At(40, Outgoing{kPgnList, kPeer, 9}, {RtsTo(kPeer, kPgnList, 9)}),
    };
    steps.insert(steps.end(), rest.begin(), rest.end());
    Run(steps);
    EXPECT_EQ(transport->GetOutgoing().Size(), 32u);
}

// Peers can make the node drop transfers many times a second: the first drop is logged at once,
// those within the next second only counted, and the next line after it says how many.
TEST_F(OutgoingSessionTest, DroppedTransfersAreLoggedAtMostOnceASecondWithTheirCount) {
    const std::string full = "ISO transport: 8 transfers to 35 waiting; PGN 126464 dropped.";
    const SentWireFrame busy = BusyTo(kPeer, kPgnList);
    std::vector<SessionStep> steps = {At(0, Outgoing{kPgnList, kPeer, 9}, {RtsTo(kPeer, kPgnList, 9)})};
    for (int i = 1; i < 8; ++i) {
        steps.push_back(At(0, Outgoing{kProductInfo, kPeer, 9}));
    }
    const std::vector<SessionStep> rest = {
        // Each refused request is turned down on the bus, logged or not.
        At(100, Outgoing{kPgnList, kPeer, 9}, {busy}, {full}),
        At(200, Outgoing{kPgnList, kPeer, 9}, {busy}),
        At(300, Outgoing{kPgnList, kPeer, 9}, {busy}),
        At(500, CtsFrom(kPeer, kPgnList, 0, 1)),  // holds the session meanwhile
        At(999, Outgoing{kPgnList, kPeer, 9}, {busy}),
        At(1000, CtsFrom(kPeer, kPgnList, 0, 1)),
        At(1100, Outgoing{kPgnList, kPeer, 9}, {busy}, {full + " (3 more dropped since the line before)"}),
        At(1200, Outgoing{kPgnList, kPeer, 9}, {busy}),
    };
    steps.insert(steps.end(), rest.begin(), rest.end());
    Run(steps);
    EXPECT_EQ(transport->GetOutgoing().Count(kPeer), 8u);
}

TEST_F(OutgoingSessionTest, AReceiverThatLostPacketsGetsThemAgainAFewTimesPerSession) {
    // 20 bytes in three packets to the peer; 9 bytes to it waiting behind.
    Run({
        At(0, Outgoing{kProductInfo, kPeer, 20}, {RtsTo(kPeer, kProductInfo, 20)}),
        At(0, Outgoing{kPgnList, kPeer, 9}),
        At(10, CtsFrom(kPeer, kProductInfo, 3, 1),
           {PacketTo(kPeer, 20, 1), PacketTo(kPeer, 20, 2), PacketTo(kPeer, 20, 3)}),
        // Packet 2 was lost: asked for again, from it on (one, then two).
        At(20, CtsFrom(kPeer, kProductInfo, 1, 2), {PacketTo(kPeer, 20, 2)}),
        At(30, CtsFrom(kPeer, kProductInfo, 2, 2), {PacketTo(kPeer, 20, 2), PacketTo(kPeer, 20, 3)}),
        // Holding is no repeat.
        At(40, CtsFrom(kPeer, kProductInfo, 0, 1)),
        At(60, CtsFrom(kPeer, kProductInfo, 3, 1),
           {PacketTo(kPeer, 20, 1), PacketTo(kPeer, 20, 2), PacketTo(kPeer, 20, 3)}),
        // A fourth time is one too many: the session is aborted (reason 5, retransmit limit) and
        // the next starts.
        At(70, CtsFrom(kPeer, kProductInfo, 1, 3), {AbortTo(kPeer, kProductInfo, 5), RtsTo(kPeer, kPgnList, 9)},
           {"ISO transport: PGN 126996 to 35 asked again for packets sent more than 3 times, session aborted."}),
        At(80, CtsFrom(kPeer, kProductInfo, 1, 3)),
        // Each session counts its own: packets asked for again (a window of one, then the second
        // again), and the acknowledgement ends it.
        At(90, CtsFrom(kPeer, kPgnList, 1, 1), {PacketTo(kPeer, 9, 1)}),
        At(100, CtsFrom(kPeer, kPgnList, 1, 2), {PacketTo(kPeer, 9, 2)}),
        At(110, CtsFrom(kPeer, kPgnList, 1, 2), {PacketTo(kPeer, 9, 2)}),
        At(120, EomFrom(kPeer, kPgnList, 9)),
        At(130, CtsFrom(kPeer, kPgnList, 1, 2)),
    });
    EXPECT_EQ(transport->GetOutgoing().Size(), 0u);
}

// Each clear-to-send is checked against the session it names before anything is sent: a window
// outside the session ends it with an abort, reason 7 (bad sequence number), and nothing of it is
// sent; one that does not name the session changes nothing.
TEST_F(OutgoingSessionTest, AClearToSendIsCheckedAgainstTheSessionItNames) {
    struct Case {
        const char* name;
        uint8_t source;
        uint32_t pgn;
        uint8_t count;
        uint8_t next;
        std::vector<uint8_t> sent;  // sequence numbers
        std::optional<uint8_t> abort;
        const char* warning;
    };
    // A session of three packets (20 bytes) to the peer for the product information.
    const std::vector<Case> cases = {
        {"all three", kPeer, kProductInfo, 3, 1, {1, 2, 3}, {}, ""},
        {"from 2 on", kPeer, kProductInfo, 2, 2, {2, 3}, {}, ""},
        {"the last", kPeer, kProductInfo, 1, 3, {3}, {}, ""},
        {"another node", 36, kProductInfo, 3, 1, {}, {}, ""},
        {"another PGN", kPeer, kPgnList, 3, 1, {}, {}, ""},
        {"a hold", kPeer, kProductInfo, 0, 1, {}, {}, ""},
        {"a hold naming packet 0", kPeer, kProductInfo, 0, 0, {}, {}, ""},
        {"packets 0 and 1", kPeer, kProductInfo, 2, 0, {}, 7,
         "ISO transport: PGN 126996 to 35 asked for packets 0 to 1 of 3, session aborted."},
        {"255 from packet 0", kPeer, kProductInfo, 255, 0, {}, 7,
         "ISO transport: PGN 126996 to 35 asked for packets 0 to 254 of 3, session aborted."},
        {"255 from packet 1", kPeer, kProductInfo, 255, 1, {}, 7,
         "ISO transport: PGN 126996 to 35 asked for packets 1 to 255 of 3, session aborted."},
        {"from 2, five", kPeer, kProductInfo, 5, 2, {}, 7,
         "ISO transport: PGN 126996 to 35 asked for packets 2 to 6 of 3, session aborted."},
        {"past the last", kPeer, kProductInfo, 1, 4, {}, 7,
         "ISO transport: PGN 126996 to 35 asked for packets 4 to 4 of 3, session aborted."},
        {"255 from 255", kPeer, kProductInfo, 255, 255, {}, 7,
         "ISO transport: PGN 126996 to 35 asked for packets 255 to 509 of 3, session aborted."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        ASSERT_EQ(Send(kProductInfo, Counting(20), CanRawMessage::kIsoTransportConnection, kPeer),
                  (std::vector<SentWireFrame>{RtsTo(kPeer, kProductInfo, 20)}));
        const std::vector<SentWireFrame> out = Receive({CtsFrom(c.source, c.pgn, c.count, c.next)});
        if (c.abort) {
            EXPECT_EQ(out, (std::vector<SentWireFrame>{AbortTo(kPeer, kProductInfo, *c.abort)}));
            EXPECT_EQ(transport->GetOutgoing().Size(), 0u);
            EXPECT_EQ(log.Messages("WARNING"), (std::vector<std::string>{c.warning}));
            continue;
        }
        std::vector<SentWireFrame> expected;
        for (const uint8_t sequence : c.sent) {
            expected.push_back(PacketTo(kPeer, 20, sequence));
        }
        EXPECT_EQ(out, expected);
        EXPECT_TRUE(log.Messages("WARNING").empty());
        // The session goes on; the peer's abort ends it for the next case.
        EXPECT_EQ(transport->GetOutgoing().Size(), 1u);
        Receive({CmFrame(CmId(kOwnNode, kPeer), {0xFF, 0x01, 0xFF, 0xFF, 0xFF}, kProductInfo)});
        EXPECT_EQ(transport->GetOutgoing().Size(), 0u);
    }
}

// A peer answering a session of six packets with twelve clear-to-sends of one kind: whatever it
// asks, the node sends the session's packets at most four times in all and ends the session with
// one abort; the clear-to-sends after it find no session. A second transfer to the peer, waiting
// behind the first, gets its own session and is judged on its own.
TEST_F(OutgoingSessionTest, TwelveClearToSendsDrawAtMostFourTimesTheSessionAndOneAbort) {
    struct Case {
        const char* name;
        uint8_t count;
        uint8_t next;
        size_t packets;  // data packets the node sends to the peer
        uint8_t reason;
    };
    const std::vector<Case> cases = {
        {"255 from packet 0", 255, 0, 0, 7},
        {"255 from past the last", 255, 7, 0, 7},
        {"255 from packet 1", 255, 1, 0, 7},
        {"1 from packet 0", 1, 0, 0, 7},
        {"all six again and again", 6, 1, 4 * 6, 5},
        {"the last again and again", 1, 6, 4, 5},
    };
    uint8_t peer = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++peer;
        EXPECT_EQ(Send(kPgnList, Counting(37), CanRawMessage::kIsoTransportConnection, peer),
                  (std::vector<SentWireFrame>{RtsTo(peer, kPgnList, 37)}));
        EXPECT_TRUE(Send(kPgnList, Counting(9), CanRawMessage::kIsoTransportConnection, peer).empty());
        size_t packets = 0;
        std::vector<SentWireFrame> other;
        for (int i = 0; i < 12; ++i) {
            for (const SentWireFrame& frame : Receive({CtsFrom(peer, kPgnList, c.count, c.next)})) {
                if (frame.id == DtId(peer, kOwnNode)) {
                    ++packets;
                } else {
                    other.push_back(frame);
                }
            }
        }
        EXPECT_EQ(packets, c.packets);
        // The abort, then the waiting transfer's request to send.
        ASSERT_GE(other.size(), 2u);
        EXPECT_EQ(other[0], AbortTo(peer, kPgnList, c.reason));
        EXPECT_EQ(other[1], RtsTo(peer, kPgnList, 9));
        // What follows is the second session's: a two-packet session answered with the same
        // clear-to-sends is ended as soon as they fall outside it or repeat once too often.
        for (size_t i = 2; i < other.size(); ++i) {
            EXPECT_EQ(other[i].data[0], 0xFF) << other[i];
        }
        EXPECT_LE(other.size(), 3u);
        Receive({CmFrame(CmId(kOwnNode, peer), {0xFF, 0x01, 0xFF, 0xFF, 0xFF}, kPgnList)});
        EXPECT_EQ(transport->GetOutgoing().Count(peer), 0u);
    }
}

// The communicator gives its message handler a transport protocol and registers the six commands.
TEST(IsoTransportWiringTest, CommunicatorCarriesTransportMessages) {
    auto parsers = std::make_shared<core::ICommunicator::ParsingHandler>();
    core::n2k::RegisterN2kParsers(*parsers);
    auto coreCommands = std::make_shared<core::ICommunicator::CommandHandler>(parsers);
    auto communicator = std::make_shared<Communicator>();
    communicator->Init("vcan-none", parsers, coreCommands, {}, {}, base::ProductInfo{});
    const std::shared_ptr<NmeaMessageHandler>& handler = communicator->GetMessageHandler();

    CanRawMessage message;
    message.pgn = kPgnList;
    message.transferMethod = CanRawMessage::kIsoTransportBroadcast;
    message.data = Counting(9);
    EXPECT_TRUE(handler->GetCanFrames(message).empty());
    EXPECT_EQ(handler->SendQueueSize(), 1u);  // the announcement; the packets follow at their pace
    EXPECT_EQ(communicator->GetSentMessageCount(), 1u);

    CanRawMessage request;
    request.pgn = 60416;
    request.sourceAddress = kPeer;
    request.data = {0x10, 0x09, 0x00, 0x02, 0xFF, 0x00, 0xEE, 0x01};
    communicator->GetLinkCommandHandler()->HandleMessage(request);
    EXPECT_EQ(handler->SendQueueSize(), 2u);  // the clear-to-send

    communicator->Stop();
    communicator.reset();
    base::uv::Loop::GetDefault()->RunNoWait();
}

}  // namespace
}  // namespace qel::n2k
