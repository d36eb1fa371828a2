#include "base/uv/loop.h"
#include "n2k/core/paced_queue.h"
#include "support/fake_communicator.h"
#include "support/fake_system_time.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace qel::core {
namespace {

using std::chrono::milliseconds;

class PacedQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        queue->Init(communicator);
        queue->SetGroupInterval(0, 250);
    }

    void TearDown() override {
        queue.reset();
        base::uv::Loop::GetDefault()->RunNoWait();  // lets the closed timer finish closing
    }

    // A message told apart by its PGN.
    static std::unique_ptr<n2k::CanRawMessage> Message(uint32_t tag) {
        auto message = std::make_unique<n2k::CanRawMessage>();
        message->pgn = tag;
        return message;
    }

    // Moves the clock on and fires as the timer would.
    void FireAfter(milliseconds step) {
        clock->Advance(step);
        queue->SendDueMessages();
    }

    std::vector<uint32_t> Sent() const {
        std::vector<uint32_t> tags;
        for (const auto& message : communicator->Sent()) {
            tags.push_back(message->pgn);
        }
        return tags;
    }

    std::shared_ptr<test::FakeSystemTime> clock = std::make_shared<test::FakeSystemTime>();
    std::shared_ptr<test::FakeCommunicator> communicator = std::make_shared<test::FakeCommunicator>();
    std::shared_ptr<PacedQueue> queue = std::make_shared<PacedQueue>(clock);
};

TEST_F(PacedQueueTest, SendsOneMessageOfAGroupPerInterval) {
    EXPECT_FALSE(queue->IsTimerActive());
    queue->Push(0, 1, Message(101));
    queue->Push(0, 2, Message(102));
    queue->Push(0, 3, Message(103));
    EXPECT_TRUE(queue->IsTimerActive());
    EXPECT_EQ(queue->GetTimerWait(), milliseconds(250));

    FireAfter(milliseconds(248));  // early firing: nothing is due yet
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(queue->GetTimerWait(), milliseconds(2));
    FireAfter(milliseconds(1));  // due within 1 ms: sent in this firing
    EXPECT_EQ(Sent(), (std::vector<uint32_t>{101}));
    EXPECT_EQ(queue->GetTimerWait(), milliseconds(250));  // counted from the firing

    FireAfter(milliseconds(100));
    EXPECT_EQ(Sent().size(), 1u);
    FireAfter(milliseconds(150));
    FireAfter(milliseconds(250));
    EXPECT_EQ(Sent(), (std::vector<uint32_t>{101, 102, 103}));
    EXPECT_EQ(queue->GetQueueSize(0), 0u);
    EXPECT_FALSE(queue->IsTimerActive());  // the last queue emptied
}

TEST_F(PacedQueueTest, ANewerMessageWithTheSameKeyTakesTheWaitingOnesPlace) {
    queue->Push(0, 1, Message(101));
    queue->Push(0, 2, Message(102));
    queue->Push(0, 3, Message(103));
    FireAfter(milliseconds(100));
    queue->Push(0, 2, Message(202));  // not at the front: replaced where it stands
    queue->Push(0, 1, Message(201));  // at the front
    EXPECT_EQ(queue->GetQueueSize(0), 3u);
    EXPECT_EQ(queue->GetTimerWait(), milliseconds(150));  // a replacement leaves the timer alone

    for (int i = 0; i < 3; ++i) {
        FireAfter(milliseconds(250));
    }
    EXPECT_EQ(Sent(), (std::vector<uint32_t>{201, 202, 103}));
}

TEST_F(PacedQueueTest, AGroupWithoutAnIntervalIsPacedAt100Ms) {
    queue->Push(7, 1, Message(1));
    queue->Push(7, 2, Message(2));
    EXPECT_EQ(queue->GetTimerWait(), milliseconds(100));
    FireAfter(milliseconds(100));
    FireAfter(milliseconds(100));
    EXPECT_EQ(Sent(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(PacedQueueTest, GroupsArePacedApartAndDueGroupsSendInOneFiring) {
    queue->SetGroupInterval(5, 50);
    queue->Push(0, 1, Message(1));
    queue->Push(0, 2, Message(2));
    queue->Push(5, 1, Message(51));
    queue->Push(5, 2, Message(52));
    EXPECT_EQ(queue->GetTimerWait(), milliseconds(50));  // armed for the earliest group
    FireAfter(milliseconds(50));
    EXPECT_EQ(Sent(), (std::vector<uint32_t>{51}));
    FireAfter(milliseconds(200));  // both due now: one message each
    EXPECT_EQ(Sent().size(), 3u);
    EXPECT_EQ(Sent()[1] + Sent()[2], 1u + 52u);
}

TEST_F(PacedQueueTest, PacingRunsFromTheGroupsLastSend) {
    queue->Push(0, 1, Message(1));
    FireAfter(milliseconds(250));
    ASSERT_EQ(Sent().size(), 1u);

    // Pushed sooner than one interval after that send: waits for the rest of the interval.
    FireAfter(milliseconds(100));
    queue->Push(0, 2, Message(2));
    EXPECT_EQ(queue->GetTimerWait(), milliseconds(150));
    FireAfter(milliseconds(150));
    EXPECT_EQ(Sent().size(), 2u);

    // Pushed long after the last send: leaves at the next turn of the loop.
    clock->Advance(milliseconds(5000));
    queue->Push(0, 3, Message(3));
    EXPECT_EQ(queue->GetTimerWait(), milliseconds(0));
    queue->SendDueMessages();
    EXPECT_EQ(Sent(), (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(PacedQueueTest, RemoveGroupDropsItsMessagesAndStopsTheTimer) {
    queue->Push(0, 1, Message(1));
    queue->Push(0, 2, Message(2));
    FireAfter(milliseconds(250));
    queue->RemoveGroup(0);
    EXPECT_FALSE(queue->IsTimerActive());
    EXPECT_EQ(queue->GetQueueSize(0), 0u);
    FireAfter(milliseconds(1000));
    EXPECT_EQ(Sent(), (std::vector<uint32_t>{1}));

    // The group's last send is forgotten: the next message waits a full interval again.
    queue->Push(0, 3, Message(3));
    EXPECT_EQ(queue->GetTimerWait(), milliseconds(250));
    FireAfter(milliseconds(200));
    EXPECT_EQ(Sent().size(), 1u);
    FireAfter(milliseconds(50));
    EXPECT_EQ(Sent(), (std::vector<uint32_t>{1, 3}));
}

TEST_F(PacedQueueTest, RemoveGroupLeavesTheOtherGroupsRunning) {
    queue->Push(0, 1, Message(1));
    queue->Push(3, 1, Message(31));
    queue->RemoveGroup(0);
    EXPECT_TRUE(queue->IsTimerActive());
    FireAfter(milliseconds(250));
    EXPECT_EQ(Sent(), (std::vector<uint32_t>{31}));
}

TEST_F(PacedQueueTest, MessagesWaitWhileTheCommunicatorIsGone) {
    queue->Push(0, 1, Message(1));
    std::weak_ptr<test::FakeCommunicator> gone = communicator;
    communicator.reset();
    ASSERT_TRUE(gone.expired());
    FireAfter(milliseconds(300));
    EXPECT_EQ(queue->GetQueueSize(0), 1u);
}

TEST_F(PacedQueueTest, TheLoopsTimerDeliversTheMessages) {
    // The real clock and the default loop: only that everything arrives is checked, not when.
    auto realQueue = std::make_shared<PacedQueue>();
    realQueue->Init(communicator);
    realQueue->SetGroupInterval(1, 1);
    realQueue->Push(1, 1, Message(1));
    realQueue->Push(1, 2, Message(2));
    const auto loop = base::uv::Loop::GetDefault();
    for (int turn = 0; turn < 10000 && communicator->Sent().size() < 2; ++turn) {
        loop->RunOnce();
    }
    EXPECT_EQ(Sent(), (std::vector<uint32_t>{1, 2}));
    EXPECT_FALSE(realQueue->IsTimerActive());
}

}  // namespace
}  // namespace qel::core
