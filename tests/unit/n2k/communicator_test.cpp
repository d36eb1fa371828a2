// The communicator over a socket pair standing in for the CAN socket: bus supervision, the claim
// on the wire, the receive filter, the pumps and the counters.
#include "base/base_message_command.h"
#include "base/base_message_parser.h"
#include "base/product_info.h"
#include "base/uv/loop.h"
#include "base/uv/poll.h"
#include "base/uv/timer.h"
#include "core/n2k/nmea_address_claim.h"
#include "core/n2k/nmea_address_claim_parser.h"
#include "core/n2k/nmea_iso_acknowledgement_parser.h"
#include "core/n2k/nmea_iso_commanded_address_parser.h"
#include "core/n2k/nmea_iso_request_parser.h"
#include "n2k/communicator.h"
#include "n2k/nmea_bus_membership.h"
#include "n2k/nmea_message_handler.h"
#include "support/fake_can_controller.h"
#include "support/fake_system_time.h"
#include "support/loop_runner.h"

#include <fcntl.h>
#include <linux/can.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qel::n2k {
namespace {

using core::n2k::CanRawMessage;
using std::chrono::milliseconds;

constexpr uint32_t kHeartbeat = 126993;

// Any message of one PGN, as received, for the core's side of the test.
struct Seen {
    CanRawMessage raw;
    uint32_t GetPgn() const { return raw.pgn; }
};

class SeenParser : public base::BaseMessageParser<Seen, CanRawMessage> {
public:
    explicit SeenParser(uint32_t pgn) : _pgn(pgn) {}
    uint32_t GetPgn() const override { return _pgn; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    std::unique_ptr<Seen> GetMessage(const CanRawMessage& raw) const override {
        return std::make_unique<Seen>(Seen{raw});
    }
    std::unique_ptr<CanRawMessage> GetRawMessage(const Seen& message) const override {
        return std::make_unique<CanRawMessage>(message.raw);
    }

private:
    uint32_t _pgn;
};

class SeenCommand : public base::BaseMessageCommand<Seen, CanRawMessage> {
public:
    explicit SeenCommand(std::shared_ptr<std::vector<CanRawMessage>> seen) : _seen(std::move(seen)) {}
    void Execute(const CanRawMessage& raw) override { _seen->push_back(GetMessage(raw)->raw); }

private:
    std::shared_ptr<std::vector<CanRawMessage>> _seen;
};

// The core's command for address claims: records them.
class ClaimSeenCommand : public base::BaseMessageCommand<core::n2k::NmeaAddressClaim, CanRawMessage> {
public:
    explicit ClaimSeenCommand(std::shared_ptr<int> count) : _count(std::move(count)) {}
    void Execute(const CanRawMessage& raw) override {
        GetMessage(raw);
        ++*_count;
    }

private:
    std::shared_ptr<int> _count;
};

struct WireFrame {
    uint32_t id;
    std::vector<uint8_t> data;
};

class CommunicatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
        _linkSide = pair[0];
        _peer = pair[1];

        parsers->RegisterParser<core::n2k::NmeaAddressClaimParser>();
        parsers->RegisterParser<core::n2k::NmeaIsoCommandedAddressParser>();
        parsers->AddParser(std::make_shared<SeenParser>(kHeartbeat));
        coreCommands->RegisterCommand<SeenCommand>(seen);
        coreCommands->RegisterCommand<ClaimSeenCommand>(coreClaims);

        canOptions.controller = controller;
        canOptions.startDelay = milliseconds(20);
        canOptions.interfaceExists = [this](const std::string&) { return present; };
        canOptions.openSocket = [this](const std::string&) {
            // A socket pair stands for the CAN socket; each start gets a fresh one.
            if (_linkSide < 0) {
                int pair[2];
                socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair);
                _linkSide = pair[0];
                _ReplacePeer(pair[1]);
            }
            const int fd = _linkSide;
            _linkSide = -1;
            return fd;
        };
        communicator = std::make_shared<Communicator>(canOptions);
        _ReplacePeer(_peer);
    }

    void TearDown() override {
        communicator->Stop();
        communicator.reset();
        if (_peerPoll) {
            _peerPoll->Stop();
            _peerPoll->Close();
        }
        loop->RunNoWait();
        close(_peer);
        if (_linkSide >= 0) {
            close(_linkSide);
        }
    }

    void Init() {
        communicator->Init("vcan0", parsers, coreCommands, {}, {}, base::ProductInfo{});
    }

    void PeerSend(uint32_t id, std::vector<uint8_t> data) {
        can_frame record{};
        record.can_id = id | CAN_EFF_FLAG;
        record.can_dlc = static_cast<uint8_t>(data.size());
        std::memcpy(record.data, data.data(), data.size());
        ASSERT_EQ(send(_peer, &record, sizeof(record), 0), static_cast<ssize_t>(sizeof(record)));
    }

    size_t Count(uint32_t id) const {
        size_t n = 0;
        for (const auto& frame : wire) {
            n += frame.id == id ? 1 : 0;
        }
        return n;
    }

    bool RunUntil(const std::function<bool()>& done) { return test::RunUntil(*loop, done); }

    void RunFor(milliseconds duration) {
        bool done = false;
        auto timer = loop->Resource<base::uv::Timer>();
        timer->OnTimer([&done] { done = true; });
        timer->Start(duration);
        RunUntil([&done] { return done; });
        timer->Close();
    }

    std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::GetDefault();
    std::shared_ptr<test::FakeCanController> controller = std::make_shared<test::FakeCanController>();
    std::shared_ptr<core::ICommunicator::ParsingHandler> parsers =
        std::make_shared<core::ICommunicator::ParsingHandler>();
    std::shared_ptr<core::ICommunicator::CommandHandler> coreCommands =
        std::make_shared<core::ICommunicator::CommandHandler>(parsers);
    std::shared_ptr<std::vector<CanRawMessage>> seen = std::make_shared<std::vector<CanRawMessage>>();
    std::shared_ptr<int> coreClaims = std::make_shared<int>(0);
    // What the fixture's communicator is made with: the fake controller and the socket pair.
    CanHandlerOptions canOptions;
    std::shared_ptr<Communicator> communicator;
    std::vector<WireFrame> wire;  // frames the node wrote, as the peer read them
    bool present = true;

private:
    // Reads what the node writes as soon as it is written.
    void _ReplacePeer(int peer) {
        if (_peerPoll) {
            _peerPoll->Stop();
            _peerPoll->Close();
        }
        if (peer != _peer) {
            close(_peer);
        }
        _peer = peer;
        _peerPoll = loop->Resource<base::uv::Poll>(_peer);
        _peerPoll->OnPoll([this](int) {
            can_frame record{};
            while (recv(_peer, &record, sizeof(record), 0) == static_cast<ssize_t>(sizeof(record))) {
                wire.push_back({record.can_id & CAN_EFF_MASK,
                                std::vector<uint8_t>(record.data, record.data + record.can_dlc)});
            }
        });
        _peerPoll->Start(base::uv::Poll::Readable);
    }

    int _linkSide = -1;
    int _peer = -1;
    std::shared_ptr<base::uv::Poll> _peerPoll;
};

TEST_F(CommunicatorTest, ClaimsAddressZeroTwiceAndSendsNothingElseBeforeTheClaim) {
    Init();
    EXPECT_EQ(controller->calls, std::vector<std::string>{});  // nothing before the first supervision tick
    // Sent before the claim: lost.
    CanRawMessage early;
    early.pgn = kHeartbeat;
    early.data = {1, 2, 3};
    communicator->SendRawMessage(std::make_unique<CanRawMessage>(early));
    EXPECT_EQ(communicator->GetSentMessageCount(), 1u);

    ASSERT_TRUE(RunUntil([this] { return communicator->IsAddressClaimed() && Count(0x18EEFF00) == 2; }));
    EXPECT_EQ(controller->calls,
              (std::vector<std::string>{"stop vcan0", "bitrate vcan0 250000 875", "restart vcan0 100", "start vcan0"}));
    ASSERT_EQ(wire.size(), 2u);
    // The wait between the two claims is checked on the link's own clock below.
    EXPECT_EQ(wire[0].data, std::vector<uint8_t>(8, 0));  // no production data: NAME all zero
    EXPECT_EQ(communicator->GetSourceAddress(), 0);
    EXPECT_EQ(communicator->GetTxFrameCount(), 2u);
}

TEST_F(CommunicatorTest, ClaimsAgainOnlyWhen250msHavePassedOnItsClockSinceTheFirstClaimLeft) {
    // The link's clock moves only when the test moves it: the first claim leaves the send queue at
    // `start`, and the periodic runs meanwhile see no time pass.
    auto clock = std::make_shared<test::FakeSystemTime>();
    const auto start = clock->Now();
    communicator = std::make_shared<Communicator>(canOptions, clock);
    Init();
    ASSERT_TRUE(RunUntil([this] { return Count(0x18EEFF00) == 1; }));
    NmeaBusMembership& membership = *communicator->GetBusMembership();
    EXPECT_STREQ(AddressClaimStateName(membership.GetClaimState()), "WaitFor250msOrCanrx");

    // 250 ms on: still waiting. The periodic run is called here so that it surely sees this time.
    clock->SetNow(start + milliseconds(250));
    membership.PeriodicChecks();
    EXPECT_STREQ(AddressClaimStateName(membership.GetClaimState()), "WaitFor250msOrCanrx");
    EXPECT_FALSE(communicator->IsAddressClaimed());
    RunFor(milliseconds(60));
    EXPECT_EQ(Count(0x18EEFF00), 1u);

    // Past 250 ms: the link's own periodic run claims the address for good.
    clock->SetNow(start + milliseconds(251));
    ASSERT_TRUE(RunUntil([this] { return communicator->IsAddressClaimed() && Count(0x18EEFF00) == 2; }));
    EXPECT_STREQ(AddressClaimStateName(membership.GetClaimState()), "AddressClaimedSuccessfully");
}

TEST_F(CommunicatorTest, ReceivedMessagesReachTheLinkAndTheCoreCommands) {
    Init();
    ASSERT_TRUE(RunUntil([this] { return communicator->IsAddressClaimed(); }));
    PeerSend(0x1DF01123, {1, 2, 3, 4, 5, 6, 7, 8});
    // A lower NAME claims address 0: the core sees the claim, the link moves to address 1.
    PeerSend(0x18EEFF00, {0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(RunUntil([this] { return Count(0x18EEFF01) == 2; }));
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ((*seen)[0].pgn, kHeartbeat);
    EXPECT_EQ((*seen)[0].sourceAddress, 0x23);
    EXPECT_EQ(*coreClaims, 1);
    EXPECT_EQ(communicator->GetSourceAddress(), 1);
    EXPECT_EQ(communicator->GetRxFrameCount(), 2u);

    // Sent after the claim: leaves with the own address.
    CanRawMessage heartbeat;
    heartbeat.pgn = kHeartbeat;
    heartbeat.priority = 7;
    heartbeat.data = {9, 9};
    communicator->SendRawMessage(std::make_unique<CanRawMessage>(heartbeat));
    ASSERT_TRUE(RunUntil([this] { return Count(0x1DF01101) == 1; }));
}

// A busy unit's loop comes round seldom and then reads many frames at once, while its timers run
// once an iteration, however late: the frames read must all reach the commands within the next
// iterations, or input waits here while the timers judge the silence of the peers that sent it.
TEST_F(CommunicatorTest, EveryFrameReadReachesTheCommandsWithinTwoIterations) {
    Init();
    ASSERT_TRUE(RunUntil([this] { return communicator->IsAddressClaimed(); }));
    constexpr size_t kFrames = 40;
    for (size_t i = 0; i < kFrames; ++i) {
        PeerSend(0x1DF01123, {static_cast<uint8_t>(i), 2, 3, 4, 5, 6, 7, 8});
    }
    ASSERT_TRUE(RunUntil([this] { return communicator->GetRxFrameCount() == kFrames; }));
    // The receive step assembles them all; the pump it starts dispatches them all.
    loop->RunNoWait();
    loop->RunNoWait();
    ASSERT_EQ(seen->size(), kFrames);
    for (size_t i = 0; i < kFrames; ++i) {
        EXPECT_EQ((*seen)[i].data.at(0), i) << "in the order read";
    }
}

TEST_F(CommunicatorTest, TheLinkAnswersIsoRequestsOnTheWire) {
    parsers->RegisterParser<core::n2k::NmeaIsoRequestParser>();
    parsers->RegisterParser<core::n2k::NmeaIsoAcknowledgementParser>();
    Init();
    ASSERT_TRUE(RunUntil([this] { return communicator->IsAddressClaimed(); }));
    // A request from 0x23 to this node for a PGN it does not offer: a negative acknowledgement back.
    PeerSend(0x18EA0023, {0x06, 0xFD, 0x01});
    ASSERT_TRUE(RunUntil([this] { return Count(0x18E82300) == 1; }));
    for (const WireFrame& frame : wire) {
        if (frame.id == 0x18E82300) {
            EXPECT_EQ(frame.data, (std::vector<uint8_t>{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x06, 0xFD, 0x01}));
        }
    }
}

TEST_F(CommunicatorTest, MessagesAreDroppedOnceTheCoreRegistryIsGone) {
    Init();
    ASSERT_TRUE(RunUntil([this] { return communicator->IsCanRunning(); }));
    coreCommands.reset();
    PeerSend(0x18EEFF00, {0, 0, 0, 0, 0, 0, 0, 0});  // would take address 0 from the node
    ASSERT_TRUE(RunUntil([this] {
        return communicator->IsAddressClaimed() && communicator->GetRxFrameCount() == 1 &&
               communicator->GetMessageHandler()->IncomingQueueSize() == 0;
    }));
    RunFor(milliseconds(100));
    EXPECT_TRUE(communicator->IsAddressClaimed());
    EXPECT_EQ(communicator->GetSourceAddress(), 0);
}

TEST_F(CommunicatorTest, FollowsTheInterfaceAsItGoesAndComesBack) {
    Init();
    ASSERT_TRUE(RunUntil([this] { return communicator->IsAddressClaimed(); }));
    present = false;
    ASSERT_TRUE(RunUntil([this] { return !communicator->IsCanRunning(); }));
    EXPECT_EQ(controller->calls.back(), "stop vcan0");
    controller->calls.clear();
    // It comes back as a new device whose bit rate is unset: set while it is down, then started.
    controller->bitrate = 0;
    present = true;
    ASSERT_TRUE(RunUntil([this] { return communicator->IsCanRunning(); }));
    EXPECT_EQ(controller->calls,
              (std::vector<std::string>{"stop vcan0", "bitrate vcan0 250000 875", "restart vcan0 100", "start vcan0"}));
    // Gone again and back with its bit rate kept: it is not taken down to set it again.
    present = false;
    ASSERT_TRUE(RunUntil([this] { return !communicator->IsCanRunning(); }));
    controller->calls.clear();
    present = true;
    ASSERT_TRUE(RunUntil([this] { return communicator->IsCanRunning(); }));
    EXPECT_EQ(controller->calls, (std::vector<std::string>{"restart vcan0 100", "start vcan0"}));
    // The claim was kept across the outage: no new claim goes out.
    const size_t claims = wire.size();
    RunFor(milliseconds(300));
    EXPECT_EQ(wire.size(), claims);
    EXPECT_TRUE(communicator->IsAddressClaimed());
}

TEST_F(CommunicatorTest, CountersAndTheirReset) {
    EXPECT_EQ(communicator->GetRxFrameCount(), 0u);  // before Init
    EXPECT_EQ(communicator->GetTxQueueSize(), 0u);
    Init();
    communicator->SendRawMessage(std::make_unique<CanRawMessage>());
    EXPECT_EQ(communicator->GetSentMessageCount(), 1u);
    EXPECT_EQ(communicator->GetQueuedMessageCount(), 1u);
    ASSERT_TRUE(RunUntil([this] { return communicator->GetTxFrameCount() == 2; }));
    communicator->ResetMessageCounters();
    EXPECT_EQ(communicator->GetSentMessageCount(), 0u);
    EXPECT_EQ(communicator->GetQueuedMessageCount(), 0u);
    EXPECT_EQ(communicator->GetTxFrameCount(), 2u);
}

TEST(CommunicatorFilterTest, AcceptsBroadcastsAndFramesForTheOwnAddress) {
    struct Case {
        Frame frame;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {Frame::Extended(0x1DF01123, {1}), true},   // PDU2
        {Frame::Extended(0x18EAFF23, {1}), true},   // PDU1 to 255
        {Frame::Extended(0x18EA1123, {1}), true},   // PDU1 to the own address 17
        {Frame::Extended(0x18EA0723, {1}), false},  // PDU1 to another node
        {Frame::Standard(0x123, {1}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Communicator::AcceptsFrame(c.frame, 17), c.accepted) << std::hex << c.frame.id;
    }
    EXPECT_TRUE(Communicator::AcceptsFrame(Frame::Extended(0x18EA0023, {1}), 0));  // before any claim
}

}  // namespace
}  // namespace qel::n2k
