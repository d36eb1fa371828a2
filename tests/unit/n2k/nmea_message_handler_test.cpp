// The message handler: the address gate on the send queue, the stamping of the own address and
// the send time, frames by transfer method, and the classification of received frames.
#include "core/n2k/nmea_address_claim.h"
#include "n2k/can_id.h"
#include "n2k/iiso_transport.h"
#include "n2k/nmea_bus_membership.h"
#include "n2k/nmea_message_handler.h"
#include "support/fake_system_time.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qel::n2k {
namespace {

using core::n2k::CanRawMessage;
using std::chrono::milliseconds;

// In hex these are 0xEE00, 0x1F011 and 0x1EF00, the form in which they show up inside the CAN ids
// below.
constexpr uint32_t kAddressClaimPgn = 60928;
constexpr uint32_t kHeartbeatPgn = 126993;
constexpr uint32_t kProprietaryPgn = 126720;

CanRawMessage QueuedMessage(uint32_t pgn, std::vector<uint8_t> data, uint32_t transferMethod = CanRawMessage::kSingleFrame,
                      uint32_t priority = 6, uint8_t destination = 255) {
    CanRawMessage message;
    message.pgn = pgn;
    message.sourceAddress = 99;  // whatever the producer put there is replaced
    message.destinationAddress = destination;
    message.data = std::move(data);
    message.transferMethod = transferMethod;
    message.priority = priority;
    return message;
}

class NmeaMessageHandlerTest : public ::testing::Test {
protected:
    // The handler takes the claim state and the source address from this shared membership. The
    // membership itself is given no bus here, so the tests drive its state without a claim
    // reaching any bus.
    void SetUp() override { handler->Init({}, {}, membership); }

    // The node claims its address: first claim now, success after the wait.
    void ClaimAddress() {
        membership->PeriodicChecks();
        clock->Advance(milliseconds(251));
        membership->PeriodicChecks();
        ASSERT_TRUE(membership->IsAddressClaimed());
    }

    // Every address is taken by nodes with a lower NAME: the node ends with address 254.
    void FailClaim() {
        core::n2k::NmeaAddressClaim other;  // NAME 0: never higher than the own one
        // Each round lets the membership try an address and answers with a rival claim for that
        // same address, which is why GetSourceAddress is read anew. Steps of 20 ms stay below the
        // 250 ms wait, so no attempt succeeds by timeout. The bound of 300 ends the loop if the
        // claim never gives up, and the asserts below then report it.
        for (int i = 0; i < 300 && membership->GetClaimState() != AddressClaimState::WaitForFailedDelay; ++i) {
            membership->PeriodicChecks();
            if (membership->GetClaimState() == AddressClaimState::WaitFor250msOrCanrx) {
                other.sourceAddress = membership->GetSourceAddress();
                membership->OnAddressClaim(other);
            }
            clock->Advance(milliseconds(20));
        }
        // Outlasts the delay after the failure, so that the next run reaches the final state.
        clock->Advance(milliseconds(60));
        membership->PeriodicChecks();
        ASSERT_EQ(membership->GetClaimState(), AddressClaimState::IHaveFailedWaitForRequestOrCommand);
        ASSERT_EQ(membership->GetSourceAddress(), 254);
    }

    // Queues the messages and returns the frames each one became, in order.
    std::vector<std::vector<Frame>> SendAll(const std::vector<CanRawMessage>& messages) {
        for (const auto& message : messages) {
            handler->QueueForSend(message);
        }
        std::vector<std::vector<Frame>> frames;
        // Each call takes one message off the queue, even one that is refused and yields no
        // frames. That ends the loop and keeps frames[i] matched to messages[i].
        while (handler->SendQueueSize() > 0) {
            frames.push_back(handler->GetCanFramesFromSendQueue());
        }
        return frames;
    }

    std::shared_ptr<test::FakeSystemTime> clock = std::make_shared<test::FakeSystemTime>();
    std::shared_ptr<NmeaBusMembership> membership = std::make_shared<NmeaBusMembership>(clock);
    std::shared_ptr<NmeaMessageHandler> handler = std::make_shared<NmeaMessageHandler>(clock);
};

TEST_F(NmeaMessageHandlerTest, BeforeTheClaimOnlyAddressClaimsLeave) {
    membership->PeriodicChecks();  // first claim out, waiting
    const auto frames = SendAll({
        QueuedMessage(kHeartbeatPgn, {1, 2, 3, 4, 5, 6, 7, 8}, CanRawMessage::kSingleFrame, 7),
        QueuedMessage(kAddressClaimPgn, {1, 2, 3, 4, 5, 6, 7, 8}),
        QueuedMessage(kProprietaryPgn, std::vector<uint8_t>(20, 0x11), CanRawMessage::kFastPacket, 7, 35),
    });
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[0].empty());
    ASSERT_EQ(frames[1].size(), 1u);
    // Priority 6 shifted by 26 gives 0x18000000, PGN 0xEE00 adds 0xEE0000 and destination 255 adds
    // 0xFF00. The low byte is the source: 0, not the 99 set in QueuedMessage.
    EXPECT_EQ(frames[1][0].id, 0x18EEFF00u);  // priority 6, to 255, from the address being tried
    EXPECT_TRUE(frames[2].empty());
}

TEST_F(NmeaMessageHandlerTest, MessagesDiscardedBeforeTheClaimAreLostNotDelayed) {
    handler->QueueForSend(QueuedMessage(kHeartbeatPgn, {1}));
    // Asking for the frames uses the message up, so the later claim finds an empty queue.
    EXPECT_EQ(handler->GetCanFramesFromSendQueue().size(), 0u);
    ClaimAddress();
    EXPECT_EQ(handler->SendQueueSize(), 0u);
    EXPECT_TRUE(handler->GetCanFramesFromSendQueue().empty());
}

TEST_F(NmeaMessageHandlerTest, AfterTheClaimEverythingLeavesWithTheOwnAddress) {
    ClaimAddress();
    const auto frames = SendAll({
        QueuedMessage(kHeartbeatPgn, {1, 2, 3}, CanRawMessage::kSingleFrame, 7),
        QueuedMessage(kProprietaryPgn, std::vector<uint8_t>(20, 0x11), CanRawMessage::kFastPacket, 3, 35),
    });
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_EQ(frames[0].size(), 1u);
    // Priority 7 gives 0x1C000000 and PGN 0x1F011 adds 0x01F01100. The PGN's own low byte fills
    // the place of a destination, so 255 does not appear.
    EXPECT_EQ(frames[0][0].id, 0x1DF01100u);
    EXPECT_EQ(frames[0][0].data, (std::vector<uint8_t>{1, 2, 3}));  // not padded
    // A fast packet carries 6 data bytes in its first frame and 7 in each later one: 6 + 7 + 7 =
    // 20.
    ASSERT_EQ(frames[1].size(), 3u);
    for (const Frame& frame : frames[1]) {
        // Priority 3 gives 0x0C000000, and destination 35 appears as 0x23 in the second lowest
        // byte.
        EXPECT_EQ(frame.id, 0x0DEF2300u);
        EXPECT_EQ(frame.data.size(), 8u);
    }
}

TEST_F(NmeaMessageHandlerTest, AfterAFailedClaimOnlyClaimsFor254Leave) {
    FailClaim();
    const auto frames = SendAll({
        QueuedMessage(kHeartbeatPgn, {1, 2, 3}),
        QueuedMessage(kAddressClaimPgn, {1, 2, 3, 4, 5, 6, 7, 8}),
    });
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].empty());
    ASSERT_EQ(frames[1].size(), 1u);
    // The low byte 0xFE is 254, the source address of a node that could not claim one.
    EXPECT_EQ(frames[1][0].id, 0x18EEFFFEu);
}

TEST_F(NmeaMessageHandlerTest, SendTimeIsStampedWhenTheMessageLeavesTheQueue) {
    ClaimAddress();
    auto record = std::make_shared<base::TimeStamp>();
    CanRawMessage message = QueuedMessage(kHeartbeatPgn, {1});
    // The message refers to the record only weakly, so the test has to keep it alive; the queued
    // copy stamps this same record.
    message.timeStamp = record;
    handler->QueueForSend(message);
    // Separates queueing from leaving: a stamp taken in QueueForSend would be 40 ms too early.
    clock->Advance(milliseconds(40));
    const auto leaving = clock->Now();
    handler->GetCanFramesFromSendQueue();
    EXPECT_EQ(record->Get(), leaving);
}

TEST_F(NmeaMessageHandlerTest, MessagesThatCannotBeFramedAreRefusedWithALog) {
    ClaimAddress();
    test::LogCapture log;
    struct Case {
        CanRawMessage message;
        std::string error;
    };
    // Nine bytes are one more than a CAN frame holds, and 224 one more than the fast packet limit
    // of 6 + 31 * 7 = 223. The broadcast case fails because this handler was given no transport.
    const std::vector<Case> cases = {
        {QueuedMessage(kHeartbeatPgn, std::vector<uint8_t>(9, 1)), "Single frame message too long!"},
        {QueuedMessage(kProprietaryPgn, std::vector<uint8_t>(224, 1), CanRawMessage::kFastPacket), ""},
        {QueuedMessage(kHeartbeatPgn, {1}, 7), "Unknown/unhandled data transfer method."},
        {QueuedMessage(kProprietaryPgn, std::vector<uint8_t>(20, 1), CanRawMessage::kIsoTransportBroadcast),
         "No ISO transport protocol for PGN 126720; message dropped."},
    };
    for (const Case& c : cases) {
        log.Clear();
        EXPECT_TRUE(handler->GetCanFrames(c.message).empty());
        // The log is cleared before each case, so one refusal has to give exactly one error.
        ASSERT_EQ(log.Count("", "ERROR"), 1u);
        if (!c.error.empty()) {
            EXPECT_TRUE(log.Contains(c.error, "ERROR"));
        }
    }
    // The largest fast packet still goes: 223 bytes in 32 frames.
    EXPECT_EQ(handler->GetCanFrames(QueuedMessage(kProprietaryPgn, std::vector<uint8_t>(223, 1), 3)).size(), 32u);
}

TEST_F(NmeaMessageHandlerTest, TransportMessagesGoToTheTransportProtocol) {
    struct RecordingTransport : IIsoTransport {
        void SendMultiPacket(const CanRawMessage& message) override { sent.push_back(message.pgn); }
        void AgeOutgoingTransfers() override { ++aged; }
        std::vector<uint32_t> sent;
        int aged = 0;
    };
    auto transport = std::make_shared<RecordingTransport>();
    handler->SetIsoTransport(transport);
    // The trailing 2, 6 and 35 are transfer method, priority and destination. No frames come back
    // because the transport takes the message over, not because it was refused.
    EXPECT_TRUE(handler->GetCanFrames(QueuedMessage(65000, std::vector<uint8_t>(20, 1), 2, 6, 35)).empty());
    EXPECT_EQ(transport->sent, std::vector<uint32_t>{65000});
    for (int i = 0; i < 250; ++i) {
        handler->Cleanup();
    }
    EXPECT_EQ(transport->aged, 2);  // the 100th and the 200th call
}

TEST_F(NmeaMessageHandlerTest, ReceivedFramesAreClassifiedByPgn) {
    // The PGN and destination are compared only for frames that are queued; the zeros in the other
    // cases are fillers.
    struct Case {
        Frame frame;
        bool queued;
        uint32_t pgn;
        uint8_t destination;
    };
    // The extended ids end in source 0x23. In 0x18EA0723 the format byte 0xEA is below 240, so
    // 0x07 is a destination; in 0x1DF01123 the format byte is 0xF0, so 0x11 belongs to the PGN and
    // the destination is reported as 255.
    const std::vector<Case> cases = {
        // heartbeat, priority 7: destination 255, priority not kept
        {Frame::Extended(0x1DF01123, {1, 2, 3, 4, 5, 6, 7, 8}), true, kHeartbeatPgn, 255},
        // ISO request to 7
        {Frame::Extended(0x18EA0723, {0x14, 0xF0, 0x01}), true, 59904, 7},
        // address claim
        {Frame::Extended(0x18EEFF23, {1, 2, 3, 4, 5, 6, 7, 8}), true, kAddressClaimPgn, 255},
        // PF 237 with data page 0 (PGN 60672): not a PGN the link receives
        {Frame::Extended(0x18EDFF23, {1, 2, 3}), false, 0, 0},
        // an unlisted PDU2 PGN
        {Frame::Extended(0x19F80523, {1, 2, 3}), false, 0, 0},
        // a standard frame, and an extended frame without data
        {Frame::Standard(0x123, {1}), false, 0, 0},
        {Frame::Extended(0x1DF01123, std::vector<uint8_t>{}), false, 0, 0},
        // a one-frame fast packet of PGN 126208 (PF 237, data page 1) to 255
        {Frame::Extended(0x19EDFF23, {0x20, 3, 0xA, 0xB, 0xC, 0xFF, 0xFF, 0xFF}), true, 126208, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frame.id));
        handler->HandleIncomingFrame(c.frame);
        auto message = handler->PopIncoming();
        ASSERT_EQ(message != nullptr, c.queued);
        if (!message) {
            continue;
        }
        EXPECT_EQ(message->pgn, c.pgn);
        EXPECT_EQ(message->sourceAddress, 0x23);
        EXPECT_EQ(message->destinationAddress, c.destination);
        EXPECT_TRUE(message->timeStamp.expired());
        if (c.pgn == 126208) {
            EXPECT_EQ(message->transferMethod, CanRawMessage::kFastPacket);
            // The fast packet keeps the priority from its id, 0x19EDFF23, while single frames
            // report 0 whatever their id says.
            EXPECT_EQ(message->priority, 6u);
            // The first two bytes are the packet's counter byte and its length, 3, so the data
            // ends after 0xC and the 0xFF padding is dropped.
            EXPECT_EQ(message->data, (std::vector<uint8_t>{0xA, 0xB, 0xC}));
        } else {
            EXPECT_EQ(message->transferMethod, CanRawMessage::kSingleFrame);
            EXPECT_EQ(message->priority, 0u);
            EXPECT_EQ(message->data, c.frame.data);
        }
    }
}

TEST_F(NmeaMessageHandlerTest, EveryHundredthCleanupDropsStaleFastPackets) {
    // The first frame of a packet that never completes.
    handler->HandleIncomingFrame(Frame::Extended(0x1DEFFF23, {0x40, 30, 1, 2, 3, 4, 5, 6}));
    // The length byte announces 30 data bytes and the first frame brings 6, so the packet stays
    // open for the other 24.
    ASSERT_EQ(handler->GetIncomingFastPacketHandler()->GetPacketsInProgress(), 1u);
    clock->Advance(std::chrono::seconds(4));
    // The packet is already stale after four seconds, but stale packets are looked for only on
    // every hundredth call, so 99 calls leave it in place.
    for (int i = 0; i < 99; ++i) {
        handler->Cleanup();
    }
    EXPECT_EQ(handler->GetIncomingFastPacketHandler()->GetPacketsInProgress(), 1u);
    handler->Cleanup();
    EXPECT_EQ(handler->GetIncomingFastPacketHandler()->GetPacketsInProgress(), 0u);
}

}  // namespace
}  // namespace qel::n2k
