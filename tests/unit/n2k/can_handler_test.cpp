// The SocketCAN interface handler against a socket pair standing in for the CAN socket and a fake
// controller standing in for libsocketcan.
#include "base/uv/loop.h"
#include "base/uv/timer.h"
#include "n2k/can_handler.h"
#include "support/fake_can_controller.h"
#include "support/log_capture.h"
#include "support/loop_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/can.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qel::n2k {
namespace {

using std::chrono::milliseconds;

// Counts the entries of /proc/self/fd, so the total also holds ".", ".." and the descriptor
// opendir itself uses. That surplus is the same on each call, which makes two results comparable
// with each other but not a true count. It gives 0 if the directory cannot be opened.
size_t OpenDescriptors() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// F_GETFD fails on a number that is not open, -1 included. The kernel reuses numbers after a
// close, so true means only that some descriptor has this number now.
bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// The handler gets one end of a socket pair through the openSocket hook, and the test plays the
// bus on the other end, _peer. Options are handed over in Make, so a test changes them before that
// call. The hooks capture the fixture, so present and nextSocket can still change between starts.
// Nothing moves unless the test runs the loop, through StartAndWait, RunFor or RunUntil.
class CanHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        int pair[2];
        // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one whole can_frame, as
        // it does on a raw CAN socket. A stream socket could merge or split records.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        _linkSide = pair[0];
        _peer = pair[1];
        // With a blocking descriptor, a write into a full buffer would hang the thread that also
        // runs the loop. The peer end stays blocking, which is why PeerRead polls first and passes
        // MSG_DONTWAIT.
        fcntl(_linkSide, F_SETFL, fcntl(_linkSide, F_GETFL) | O_NONBLOCK);
        options.controller = controller;
        options.startDelay = milliseconds(30);
        options.interfaceExists = [this](const std::string&) { return present; };
        // Counts attempts, not successes: a nextSocket of -1 still raises opened. An engaged
        // nextSocket wins over _linkSide whatever its value.
        options.openSocket = [this](const std::string&) {
            ++opened;
            return nextSocket ? *nextSocket : _linkSide;
        };
    }

    // The handler goes first, while the loop and both sockets still exist. The loop pass after it
    // lets pending handle closes finish, since the default loop is shared with the tests that
    // follow.
    void TearDown() override {
        handler.reset();
        loop->RunNoWait();
        if (_peer >= 0) {
            close(_peer);
        }
        // Once the handler has opened and stopped the link, this end is already closed. It is
        // still open in tests that never got as far as opening it.
        if (IsOpen(_linkSide)) {
            close(_linkSide);
        }
    }

    // Replaces any earlier handler, so the returned reference is good only until the next Make or
    // reset.
    CanHandler& Make(const std::string& name = "vcan0") {
        handler = std::make_unique<CanHandler>(name, options);
        return *handler;
    }

    // Start returning true means only that the delay has begun; the socket is opened later, from
    // the loop. A failed ASSERT here leaves this helper, not the test that called it.
    void StartAndWait() {
        ASSERT_TRUE(handler->Start());
        ASSERT_TRUE(test::RunUntil(*loop, [this] { return handler->IsRunning(); }));
    }

    // Runs the loop for a while.
    void RunFor(milliseconds duration) {
        bool done = false;
        auto timer = loop->Resource<base::uv::Timer>();
        // The callback refers to a local variable, so the timer is closed before the function
        // returns.
        timer->OnTimer([&done] { done = true; });
        timer->Start(duration);
        test::RunUntil(*loop, [&done] { return done; });
        timer->Close();
    }

    // The id goes out unchanged, so the caller sets the flag bits itself. The length is separate
    // from the data so that a record can claim more bytes than it has; the copy stops at the 8
    // bytes of the record, and unused bytes stay zero.
    void PeerSend(uint32_t rawId, uint8_t length, std::vector<uint8_t> data) {
        can_frame record{};
        record.can_id = rawId;
        record.can_dlc = length;
        std::memcpy(record.data, data.data(), std::min<size_t>(data.size(), 8));
        ASSERT_EQ(send(_peer, &record, sizeof(record), 0), static_cast<ssize_t>(sizeof(record)));
    }

    // Gives nothing on a timeout, a poll error or a record of the wrong size. With the default
    // timeout of 0 it can be called from a RunUntil condition without holding up the loop.
    std::optional<can_frame> PeerRead(int timeoutMs = 0) {
        pollfd entry{_peer, POLLIN, 0};
        if (poll(&entry, 1, timeoutMs) != 1) {
            return std::nullopt;
        }
        can_frame record{};
        if (recv(_peer, &record, sizeof(record), MSG_DONTWAIT) != static_cast<ssize_t>(sizeof(record))) {
            return std::nullopt;
        }
        return record;
    }

    std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::GetDefault();
    std::shared_ptr<test::FakeCanController> controller = std::make_shared<test::FakeCanController>();
    CanHandlerOptions options;
    std::unique_ptr<CanHandler> handler;
    bool present = true;
    int opened = 0;
    // Unset means _linkSide is handed out; -1 plays a failed open; any other value is a descriptor
    // that passes to the handler.
    std::optional<int> nextSocket;
    int _linkSide = -1;
    int _peer = -1;
};

TEST_F(CanHandlerTest, StartWaitsOnATimerWhileTheLoopKeepsRunning) {
    // Far longer than the 10 ms of the other timer, so that one fires well within the delay.
    options.startDelay = milliseconds(300);
    Make();
    test::LogCapture log;
    ASSERT_TRUE(handler->Start());
    EXPECT_TRUE(handler->IsStarting());
    EXPECT_FALSE(handler->IsRunning());
    // The restart interval is set inside Start itself, while "start vcan0" follows only after the
    // delay.
    EXPECT_EQ(controller->calls, std::vector<std::string>{"restart vcan0 100"});

    // Other work of the loop goes on during the delay.
    bool otherWorkRan = false;
    // Sampled inside the callback, because by the time RunUntil returns the handler has left the
    // starting state.
    bool wasStillStarting = false;
    auto other = loop->Resource<base::uv::Timer>();
    other->OnTimer([&] {
        otherWorkRan = true;
        wasStillStarting = handler->IsStarting();
    });
    other->Start(milliseconds(10));
    ASSERT_TRUE(test::RunUntil(*loop, [this] { return handler->IsRunning(); }));
    other->Close();
    EXPECT_TRUE(otherWorkRan);
    EXPECT_TRUE(wasStillStarting);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(controller->calls, (std::vector<std::string>{"restart vcan0 100", "start vcan0"}));
    EXPECT_TRUE(log.Contains("Starting CAN on interface vcan0...", "INFO"));
    EXPECT_TRUE(log.Contains("Setting CAN auto restart interval. Result code:0. Value has been set to:100", "INFO"));
    EXPECT_TRUE(log.Contains("vcan0: started.", "INFO"));

    // A second start while running or starting changes nothing.
    EXPECT_FALSE(handler->Start());
    EXPECT_EQ(opened, 1);
}

TEST_F(CanHandlerTest, AbsentInterfaceIsNotStarted) {
    present = false;
    Make();
    test::LogCapture log;
    EXPECT_FALSE(handler->Start());
    EXPECT_FALSE(handler->IsStarting());
    EXPECT_TRUE(log.Contains("vcan0: could not Start, interface does not exist", "ERROR"));
    // The existence check comes before any controller call, so not even the restart interval is
    // set.
    EXPECT_TRUE(controller->calls.empty());
}

TEST_F(CanHandlerTest, NameWithoutCanIsNeverPresent) {
    // "lo" exists on every system, but is not a CAN interface by name.
    options.interfaceExists = nullptr;
    Make("lo");
    test::LogCapture log;
    EXPECT_FALSE(CanHandler::InterfaceExists("lo"));
    EXPECT_FALSE(handler->Start());
    EXPECT_TRUE(log.Contains("lo: could not Start, interface does not exist", "ERROR"));
}

TEST_F(CanHandlerTest, StopDuringTheDelayCancelsTheStart) {
    options.startDelay = milliseconds(50);
    Make();
    ASSERT_TRUE(handler->Start());
    handler->Stop();
    EXPECT_FALSE(handler->IsStarting());
    // 120 ms is well past the 50 ms delay, so a timer that survived Stop would fire within this
    // wait.
    RunFor(milliseconds(120));
    EXPECT_FALSE(handler->IsRunning());
    EXPECT_EQ(opened, 0);
    // Only the start call is counted, since Start has already set the restart interval before the
    // Stop.
    EXPECT_EQ(controller->Count("start vcan0"), 0u);
}

// The start is made to fail at three successive points: the controller, the socket and the
// polling. Each round begins with a Start that must return true, which also shows that the failure
// before it did not leave the handler stuck in a starting state.
TEST_F(CanHandlerTest, FailedStartsLeaveNothingOpen) {
    Make();
    test::LogCapture log;

    controller->startResult = -1;
    ASSERT_TRUE(handler->Start());
    // Start has already returned true; the failure shows only after the 30 ms delay, hence a wait
    // of 60 ms.
    RunFor(milliseconds(60));
    EXPECT_FALSE(handler->IsRunning());
    EXPECT_TRUE(log.Contains("can_do_start() failed!", "ERROR"));
    // The controller is started before the socket is opened, so a failure there never reaches
    // openSocket.
    EXPECT_EQ(opened, 0);

    controller->startResult = 0;
    nextSocket = -1;  // socket, ioctl or bind failed
    ASSERT_TRUE(handler->Start());
    RunFor(milliseconds(60));
    EXPECT_FALSE(handler->IsRunning());
    EXPECT_EQ(opened, 1);

    // A descriptor that cannot be polled (a regular file): the start fails after the socket is
    // open, and the socket is closed again.
    char path[] = "/tmp/qel-can-handler-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // The name is removed at once, but the file lives on through the descriptor. Closing that
    // descriptor is then all the cleanup needed.
    unlink(path);
    nextSocket = file;
    ASSERT_TRUE(handler->Start());
    RunFor(milliseconds(60));
    EXPECT_FALSE(handler->IsRunning());
    EXPECT_EQ(opened, 2);
    // Ownership passed to the handler when openSocket returned the descriptor, so the handler has
    // to close it on this path too.
    EXPECT_FALSE(IsOpen(file));
    EXPECT_TRUE(log.Contains("vcan0: could not poll the CAN socket", "ERROR"));

    // And the next start succeeds.
    nextSocket.reset();
    // _linkSide was never handed out in the failed rounds, so it is still open for this start.
    StartAndWait();
}

TEST(CanRawSocketTest, OpeningAMissingInterfaceLeaksNoDescriptor) {
    test::LogCapture log;
    const size_t before = OpenDescriptors();
    // A leak of one descriptor per attempt would raise the count by 20.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(CanHandler::OpenRawSocket("nocan9"), -1);
    }
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(log.Count("", "ERROR"), 20u);
}

TEST_F(CanHandlerTest, ReadsEveryWaitingRecordIntoFrames) {
    Make();
    StartAndWait();
    // The top bit marks an extended id and is not part of it: 0x9CF00401 is 0x80000000 |
    // 0x1CF00401, and the frame below carries 0x1CF00401 with extended set.
    PeerSend(0x9CF00401, 8, {1, 2, 3, 4, 5, 6, 7, 8});
    PeerSend(0x00000123, 2, {0xAA, 0xBB});
    PeerSend(0x98EAFF23, 15, {9, 9, 9, 9, 9, 9, 9, 9});  // a length beyond the record's 8 bytes
    // All three records were sent before the loop ran again, so they are waiting together when the
    // handler first reads.
    ASSERT_TRUE(test::RunUntil(*loop, [this] { return handler->RxQueueSize() == 3; }));
    EXPECT_EQ(handler->RxFrameCount(), 3u);

    const Frame first = handler->Next();
    EXPECT_TRUE(first.extended);
    EXPECT_EQ(first.id, 0x1CF00401u);
    EXPECT_EQ(first.data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    const Frame second = handler->Next();
    EXPECT_FALSE(second.extended);
    EXPECT_EQ(second.id, 0x123u);
    EXPECT_EQ(second.data, (std::vector<uint8_t>{0xAA, 0xBB}));
    // The claimed length of 15 is cut to 8, so the frame holds no bytes from beyond the record.
    EXPECT_EQ(handler->Next().data.size(), 8u);

    test::LogCapture log;
    try {
        handler->Next();
        FAIL() << "Next on an empty queue";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Queue is empty");
    }
    EXPECT_TRUE(log.Contains("CanHandler::Next() - Queue is empty", "TRACE"));
}

TEST_F(CanHandlerTest, WritesFramesInOrderAndResumesAfterAFullBuffer) {
    int small = 1;  // the kernel rounds it up to its minimum
    // On a Unix socket the sender's buffer limits what may be in flight, so it is shrunk on the
    // handler's end. It applies to the link because openSocket returns this same descriptor.
    ASSERT_EQ(setsockopt(_linkSide, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    Make();
    StartAndWait();
    constexpr uint32_t kFrames = 300;
    handler->Send(Frame::Standard(0x123, {0x42}));
    for (uint32_t i = 1; i < kFrames; ++i) {
        // The id tells frames apart over the whole run, while the data byte wraps: frame 256 has
        // id 0x18EF0100 and data byte 0.
        handler->Send(Frame::Extended(0x18EF0000 | i, {static_cast<uint8_t>(i), 0, 0}));
    }
    // Nobody reads: the socket fills up and the rest waits in the queue.
    RunFor(milliseconds(50));
    EXPECT_GT(handler->TxQueueSize(), 0u);
    EXPECT_LT(handler->TxFrameCount(), kFrames);

    std::vector<can_frame> received;
    // The peer reads inside the condition, so draining and loop passes alternate: each read makes
    // room, and the handler goes on writing when the loop runs next.
    ASSERT_TRUE(test::RunUntil(*loop, [&] {
        while (auto record = PeerRead()) {
            received.push_back(*record);
        }
        return received.size() == kFrames;
    }));
    EXPECT_EQ(handler->TxFrameCount(), kFrames);
    EXPECT_EQ(handler->TxQueueSize(), 0u);
    EXPECT_EQ(received[0].can_id, 0x123u);
    EXPECT_EQ(received[0].can_dlc, 1);
    for (uint32_t i = 1; i < kFrames; ++i) {
        // Extended ids regain their flag on the wire: frame 1 is sent as 0x18EF0001 and read as
        // 0x98EF0001.
        ASSERT_EQ(received[i].can_id, (0x18EF0000 | i) | CAN_EFF_FLAG) << "frame " << i;
        EXPECT_EQ(received[i].can_dlc, 3);
        EXPECT_EQ(received[i].data[0], static_cast<uint8_t>(i));
    }
}

TEST_F(CanHandlerTest, TransmitQueueIsBoundedAndWarnsOncePerEpisode) {
    Make();
    StartAndWait();
    test::LogCapture log;
    constexpr size_t kOver = 10;
    // The loop does not run between these calls, so nothing drains and exactly the last 10 frames
    // find the queue full.
    for (size_t i = 0; i < CanHandler::kMaxTxQueue + kOver; ++i) {
        handler->Send(Frame::Extended(0x18EF0000 | (i & 0xFF), {static_cast<uint8_t>(i)}));
    }
    EXPECT_EQ(handler->TxQueueSize(), CanHandler::kMaxTxQueue);
    EXPECT_EQ(handler->TxDroppedCount(), kOver);
    EXPECT_EQ(log.Count("vcan0: transmit queue full (4096 frames); frames are dropped until it drains", "WARNING"), 1u);

    // The oldest frames were kept: the queue drains in order from the first one.
    std::vector<can_frame> received;
    ASSERT_TRUE(test::RunUntil(*loop, [&] {
        while (auto record = PeerRead()) {
            received.push_back(*record);
        }
        return handler->TxQueueSize() == 0 && received.size() == CanHandler::kMaxTxQueue;
    }));
    EXPECT_EQ(received.front().data[0], 0);
    // Frame 4095 has data byte 255. Had old frames made way for new ones, the last would be frame
    // 4105 with data byte 9, and the first would be frame 10.
    EXPECT_EQ(received.back().data[0], static_cast<uint8_t>(CanHandler::kMaxTxQueue - 1));
    // The next frame is taken again, and the episode is summed up.
    handler->Send(Frame::Extended(0x18EF0000, {1}));
    // The frame is still queued because the loop has not run since Send. Accepting it is what logs
    // the total of the drops, so the summary comes with the first frame taken after the drain, not
    // with the drain itself.
    EXPECT_EQ(handler->TxQueueSize(), 1u);
    EXPECT_EQ(log.Count("vcan0: 10 frames dropped while the transmit queue was full", "WARNING"), 1u);
}

// A controller that knows whether its interface is up and whether it has a bit timing.
class InterfaceController : public test::FakeCanController {
public:
    // Notes the new state, then lets the base class record the call and choose the result.
    // HasBitTiming and IsUp record nothing, so querying the interface does not show up in the
    // expected call lists.
    int Start(const std::string& name) override {
        up = true;
        return FakeCanController::Start(name);
    }
    int Stop(const std::string& name) override {
        up = false;
        return FakeCanController::Stop(name);
    }
    bool HasBitTiming(const std::string&) override { return timed; }
    // The return value tells whether the query worked, with 0 for success; the answer itself goes
    // into the reference.
    int IsUp(const std::string&, bool& value) override {
        value = up;
        return 0;
    }

    bool up = false;
    bool timed = true;
};

TEST_F(CanHandlerTest, InterfaceGoesDownOnlyToChangeItsBitRateOrWhenItWasFoundDown) {
    // The first values are the state in which the handler finds the interface. startCalls covers
    // SetBitrate and the start together, and stopCalls covers the Stop alone.
    struct Case {
        const char* name;
        bool up;
        bool timed;
        uint32_t bitrate;
        uint32_t samplePoint;
        std::vector<std::string> startCalls;
        std::vector<std::string> stopCalls;
    };
    // The wanted setting is 250000 with sample point 875. A found 868 is off by 7 and is left
    // alone; 750 is off by 125 and forces the change. An interface taken down only for that change
    // counts as found up, so Stop leaves it up.
    const std::vector<Case> cases = {
        {"up at the right bit rate: left alone", true, true, 250000, 875, {"restart vcan0 100"}, {}},
        {"up, sample point within 1 %", true, true, 250000, 868, {"restart vcan0 100"}, {}},
        {"up at another bit rate: down to change it, up again, left up",
         true,
         true,
         500000,
         875,
         {"stop vcan0", "bitrate vcan0 250000 875", "restart vcan0 100", "start vcan0"},
         {}},
        {"up, sample point off", true, true, 250000, 750,
         {"stop vcan0", "bitrate vcan0 250000 875", "restart vcan0 100", "start vcan0"}, {}},
        {"down at the right bit rate: brought up, and down again at the stop",
         false,
         true,
         250000,
         875,
         {"restart vcan0 100", "start vcan0"},
         {"stop vcan0"}},
        {"virtual and up: the bit rate is only noted", true, false, 0, 0, {"bitrate vcan0 250000 875", "restart vcan0 100"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh controller for each case, so that neither recorded calls nor the up state carry
        // over. It must be in the options before Make.
        auto fake = std::make_shared<InterfaceController>();
        fake->up = c.up;
        fake->timed = c.timed;
        fake->bitrate = c.bitrate;
        fake->samplePoint = c.samplePoint;
        options.controller = fake;
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        nextSocket = pair[0];
        Make();
        handler->SetBitrate(250000, 875);
        StartAndWait();
        EXPECT_EQ(fake->calls, c.startCalls);
        // Cleared so that what follows is only what Stop does.
        fake->calls.clear();
        handler->Stop();
        EXPECT_EQ(fake->calls, c.stopCalls);
        // Expected up unless the interface was found down and Stop therefore took it down again.
        // Only the case that starts down ends down.
        EXPECT_EQ(fake->up, c.up || c.stopCalls.empty());
        // The old handler and its pending closes are finished before the peer end is closed and
        // the next case builds its own pair.
        handler.reset();
        loop->RunNoWait();
        close(pair[1]);
    }
}

TEST_F(CanHandlerTest, FramesLeftAtAStopAreWrittenAfterTheNextStart) {
    int small = 1;  // the kernel rounds it up to its minimum
    ASSERT_EQ(setsockopt(_linkSide, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    // A second pair for the second start, because Stop closes the first descriptor.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    Make();
    StartAndWait();
    for (uint32_t i = 0; i < 300; ++i) {
        handler->Send(Frame::Extended(0x18EF0000 | i, {1}));
    }
    // Nobody reads: the socket fills up, and the link stops with frames still queued.
    RunFor(milliseconds(50));
    handler->Stop();
    const uint32_t left = handler->TxQueueSize();
    ASSERT_GT(left, 0u);
    const uint32_t written = handler->TxFrameCount();
    nextSocket = pair[0];
    StartAndWait();
    // The condition empties the peer end on each pass and throws the records away; only the
    // handler's own counters matter here.
    ASSERT_TRUE(test::RunUntil(*loop, [&] {
        can_frame record{};
        while (recv(pair[1], &record, sizeof(record), MSG_DONTWAIT) == static_cast<ssize_t>(sizeof(record))) {
        }
        return handler->TxQueueSize() == 0;
    }));
    // The counter runs on across the stop. The sum shows that each frame left in the queue was
    // written once, neither lost nor repeated.
    EXPECT_EQ(handler->TxFrameCount(), written + left);
    handler->Stop();
    close(pair[1]);
}

TEST_F(CanHandlerTest, FramesSentWhileStoppedAreDropped) {
    Make();
    // The handler was never started, so the frame is not kept for later. Frames already queued
    // when a running link stops are kept instead.
    handler->Send(Frame::Extended(0x18EEFF00, {1}));
    EXPECT_EQ(handler->TxQueueSize(), 0u);
}

TEST_F(CanHandlerTest, StopClosesTheSocketAndBringsTheInterfaceDown) {
    Make();
    StartAndWait();
    test::LogCapture log;
    handler->Stop();
    EXPECT_FALSE(handler->IsRunning());
    // The handler owns the descriptor it got from openSocket, so Stop must close it as well.
    EXPECT_FALSE(IsOpen(_linkSide));
    EXPECT_EQ(controller->calls.back(), "stop vcan0");
    EXPECT_TRUE(log.Contains("vcan0: stopped", "INFO"));
}

TEST_F(CanHandlerTest, StateChangesAreLoggedOnceAndAStoppedControllerStopsTheLink) {
    Make();
    // warning, passive, active again, bus off twice, active, then stopped
    controller->states = {1, 2, 0, 3, 3, 0, 4};
    controller->state = 0;
    StartAndWait();
    test::LogCapture log;
    // The test never calls Stop: the handler ends the link itself after seeing the stopped state.
    ASSERT_TRUE(test::RunUntil(*loop, [this] { return !handler->IsRunning(); }));
    EXPECT_EQ(log.Messages("ERROR"), (std::vector<std::string>{
                                         "vcan0: error detected; CAN in error warning state",
                                         "vcan0: error detected; CAN in error passive state",
                                         "vcan0: error detected; CAN bus off due to errors",
                                         "vcan0: error detected; CAN bus stopped",
                                     }));
    EXPECT_EQ(controller->calls.back(), "stop vcan0");
}

TEST_F(CanHandlerTest, FailedStateQueryStopsTheLink) {
    Make();
    controller->states = {-1};
    StartAndWait();
    test::LogCapture log;
    ASSERT_TRUE(test::RunUntil(*loop, [this] { return !handler->IsRunning(); }));
    EXPECT_TRUE(log.Contains("vcan0: error detected; CAN bus state query failed", "ERROR"));
    // A failed query says nothing about the bus, so it ends the link without being recorded as an
    // error state.
    EXPECT_EQ(handler->GetErrorState(), CanErrorState::None);
}

TEST_F(CanHandlerTest, BitRateAndSamplePointGoToTheController) {
    Make();
    test::LogCapture log;
    handler->SetBitrate(250000, 875);
    // Applied at once, without a Start. The interface goes down first because a CAN interface
    // refuses a new bit rate while it is up.
    EXPECT_EQ(controller->calls, (std::vector<std::string>{"stop vcan0", "bitrate vcan0 250000 875"}));
    EXPECT_TRUE(log.Contains("vcan0: bitrate set to 250000", "INFO"));
    EXPECT_EQ(handler->BitRate(), 250000u);
    EXPECT_EQ(handler->SamplePoint(), 875u);

    controller->bitrateResult = -1;
    handler->SetBitrate(500000);
    EXPECT_TRUE(log.Contains("vcan0: failed to set bitrate", "ERROR"));

    present = false;
    handler->SetBitrate(250000, 875);
    EXPECT_TRUE(log.Contains("vcan0: failed to set bitrate, interface does not exist", "ERROR"));
    // 0 is also a valid counter value, so only the log line below tells an absent interface from
    // one without errors.
    EXPECT_EQ(handler->TxErrorCounter(), 0u);
    EXPECT_TRUE(log.Contains("vcan0: failed to get tx error counter, interface does not exist", "ERROR"));
}

TEST_F(CanHandlerTest, ReceiveFilters) {
    Make();
    // The limit is checked without a socket: the link has not been started yet. 512 is the largest
    // count accepted, and 513 throws.
    EXPECT_NO_THROW(handler->SetRecvFilters(std::vector<RecvFilter>(512)));
    try {
        handler->SetRecvFilters(std::vector<RecvFilter>(513));
        FAIL() << "513 filters accepted";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Too many filters specified");
    }
    StartAndWait();
    test::LogCapture log;
    handler->SetRecvFilters({{0x1F000, 0x1FF00, true, false}, {0x123, 0x7FF, false, true}});
    const auto lines = log.Messages("INFO");
    // Each filter is logged as decimal id and mask with a tab between them, and the lines appear
    // even though the socket then refuses the option.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "2147610624\t130816");  // 0x8001F000, 0x1FF00
    EXPECT_EQ(lines[1], "536871203\t2047");     // 0x20000123: the inverted flag
    // A socket pair has no CAN filter option: refused and logged.
    EXPECT_EQ(log.Count("", "ERROR"), 1u);
}

}  // namespace
}  // namespace qel::n2k
