// The re-sync on the bus: the bus-side processor's frames, and the whole road from the display
// bridge's announcement (or its silence, or the five-minute tick) through the core's routing to the
// frames handed to the bus interface.
#include "base/gateway/adapter/core_adapter_message_parser.h"
#include "base/gateway/messages.h"
#include "core/core_communicator.h"
#include "core/core_message_manager.h"
#include "core/gateway/router/message_router.h"
#include "core/icore_message_manager.h"
#include "core/core_service_provider.h"
#include "core/gateway/qel_core_gateway.h"
#include "core/n2k/arvelo_bootloading_message_parser.h"
#include "core/n2k/arvelo_mfd_network_management_parser.h"
#include "core/n2k/gateway/processors/resync_processor.h"
#include "core/n2k/nmea_iso_request_parser.h"
#include "core/n2k/proprietary_header.h"
#include "core/processors/cyclic_resync_processor.h"
#include "core/processors/device_used_processor.h"
#include "core/processors/service_provider_processor.h"
#include "core/service_provider.h"
#include "support/fake_communicator.h"
#include "support/fake_system_time.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace qel::core {
namespace {

namespace msg = base::gateway::messages;
using base::gateway::TypeNameOf;
using Bytes = std::vector<uint8_t>;
using n2k::CanRawMessage;
using std::chrono::seconds;

// Builds the eleven bytes that open a proprietary message. The message id takes three bytes, low
// byte first: 200100 is 0x030DA4 and becomes A4 0D 03, 400000 is 0x061A80 and becomes 80 1A 06.
// Bits above the 24th would be cut off without notice.
Bytes Header(uint32_t messageId, uint8_t subId) {
    // The two manufacturer bytes stand in braces without a cast, which compiles only as long as
    // kManufacturerWord is a constant whose two parts each fit a byte.
    return {n2k::kManufacturerWord & 0xFF,
            n2k::kManufacturerWord >> 8,
            0xFF,
            0xFF,
            static_cast<uint8_t>(messageId & 0xFF),
            static_cast<uint8_t>((messageId >> 8) & 0xFF),
            static_cast<uint8_t>(messageId >> 16),
            0xF0,
            0xFF,
            0,
            subId};
}

// Holds just what differs from frame to frame; the destination and the priority are compared with
// fixed values in ExpectFrames.
struct ExpectedFrame {
    uint32_t pgn;
    uint32_t transferMethod;
    Bytes data;
};

// The four requests of one re-sync, all to the global address.
std::vector<ExpectedFrame> ResyncFrames() {
    // The bootloader request is the header plus one 0xFF, twelve bytes in all, while the two
    // 400000 messages end with the header.
    Bytes bootloader = Header(200100, 176);
    bootloader.push_back(0xFF);
    // Position matters, since ExpectFrames compares by index. The ISO request carries the wanted
    // PGN low byte first: 60928 is 0x00EE00, hence 00 EE 00.
    return {
        {59904, CanRawMessage::kSingleFrame, {0x00, 0xEE, 0x00}},  // ISO request for PGN 60928
        {126720, CanRawMessage::kFastPacket, bootloader},
        {126720, CanRawMessage::kFastPacket, Header(400000, 2)},
        {126720, CanRawMessage::kFastPacket, Header(400000, 18)},
    };
}

void ExpectFrames(const std::vector<std::unique_ptr<CanRawMessage>>& sent, const std::vector<ExpectedFrame>& expected) {
    // Has to be an ASSERT, because the loop below indexes `sent` by the expected size. It leaves
    // only this helper, so the calling test still goes on with its next statement.
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_NE(sent[i], nullptr);
        EXPECT_EQ(sent[i]->pgn, expected[i].pgn);
        EXPECT_EQ(sent[i]->destinationAddress, CanRawMessage::kGlobalAddress);
        EXPECT_EQ(sent[i]->transferMethod, expected[i].transferMethod);
        EXPECT_EQ(sent[i]->data, expected[i].data);
        // The priority is compared for the proprietary PGN alone; a changed priority of the ISO
        // request would not fail here.
        if (expected[i].pgn == n2k::kProprietaryPgn) {
            EXPECT_EQ(sent[i]->priority, 7u);
        }
    }
}

// These are the real parsers, so the bytes that the tests compare come from the production
// builders and not from a stub.
std::shared_ptr<ICommunicator::ParsingHandler> BusParsers() {
    auto parsers = std::make_shared<ICommunicator::ParsingHandler>();
    parsers->RegisterParser<n2k::NmeaIsoRequestParser>();
    parsers->RegisterParser<n2k::ArveloBootloadingMessageParser>();
    parsers->RegisterParser<n2k::ArveloMfdNetworkManagementParser>();
    return parsers;
}

TEST(ResyncProcessorTest, SendsTheFourRequestsInOrderWhateverTheMessage) {
    const auto parsers = BusParsers();
    const auto bus = std::make_shared<test::FakeCommunicator>();
    bus->SetParsingHandler(parsers);
    n2k::gateway::processors::ResyncProcessor processor(bus);
    EXPECT_EQ(processor.GetName(), "NMEA2000 MFD Control message");

    test::LogCapture logs;
    processor.Execute(std::make_shared<msg::RequestN2kSync>());
    ExpectFrames(bus->Sent(), ResyncFrames());
    EXPECT_EQ(logs.Count("Got bus membership. Syncing.", "TRACE"), 1u);

    bus->ClearSent();
    // A ResetCache yields four frames as well, because Execute does not look at the type of its
    // message. The choice by type is made earlier, where the processor is registered under a type
    // name.
    processor.Execute(std::make_shared<msg::ResetCache>());
    EXPECT_EQ(bus->Sent().size(), 4u);
}

TEST(ResyncProcessorTest, WithoutTheBusInterfaceNothingIsSentOrLogged) {
    auto bus = std::make_shared<test::FakeCommunicator>();
    n2k::gateway::processors::ResyncProcessor processor(bus);
    // Gives up the test's own reference. The processor must not keep the bus alive, and it has to
    // notice the loss before it writes its trace line, or the log would not be empty.
    bus.reset();
    test::LogCapture logs;
    processor.Execute(std::make_shared<msg::RequestN2kSync>());
    EXPECT_TRUE(logs.Messages().empty());
}

// A side of the gateway for the test: accepts some types, records them, and runs a processor for
// those it has one for.
class TestAdapter : public gateway::IQelCoreApiAdapter {
public:
    // One class plays both sides of the gateway; the id given here, the types passed to Accept and
    // the processors added to `parser` make the difference.
    TestAdapter(std::weak_ptr<gateway::IQelCoreGateway> gateway, uint8_t id) : IQelCoreApiAdapter(std::move(gateway)) {
        _adapterId = id;
    }

    template <typename TMessage>
    void Accept() {
        _AddMessageType<TMessage>();
    }

    void Receive(std::shared_ptr<msg::IQelCoreMessage> message) override {
        // Recorded before the parser is asked, so a message counts as received even if this side
        // has no processor for it.
        received.push_back(message->GetTypeName());
        if (parser.HasProcessor(message->GetTypeName())) {
            parser.ProcessMessage(message);
        }
    }

    std::vector<base::gateway::TypeName> received;
    gateway::CoreAdapterMessageParser parser;
};

// The message manager's part of the road: the queue of one round, and a router with the three
// processors under their ids and the slips of the two message types they take, as the daemon's
// core message manager sets them up.
class RoadMessageManager : public ICoreMessageManager {
public:
    // Only queues the message. Routing waits for RunFifo, so a test decides when a pass takes
    // place.
    void AddIncomingMessage(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) override {
        _incoming.push_back(std::move(message));
    }
    // Does nothing because the fixture adds its paths and slips directly to the public router.
    void Init(const std::shared_ptr<ISettingsReader>&, const std::shared_ptr<MfdChannelCollection>&,
              const std::weak_ptr<ICoreCommunicator>&, const std::shared_ptr<NmeaAlertCollection>&,
              const std::weak_ptr<CoreServiceProvider>&, const std::weak_ptr<IZeroConfHandler>&) override {}
    void RunFifo() override {
        // Emptiness is tested again on each turn, so a message that arrives while Route is running
        // is still handled in this pass. An announcement and its consequences can thus come out of
        // a single Round.
        while (!_incoming.empty()) {
            auto next = std::move(_incoming.front());
            _incoming.pop_front();
            // Route may hand back null; such a message ends here and is not offered to the
            // gateway.
            if (auto routed = router.Route(std::move(next))) {
                _outgoing.push_back(std::move(routed));
            }
        }
    }
    std::shared_ptr<gateway::QelCoreGatewayInternalMessage> GetNextOutgoingMessage() override {
        // An empty queue answers with null, since front() on an empty deque is undefined.
        if (_outgoing.empty()) {
            return nullptr;
        }
        auto next = std::move(_outgoing.front());
        _outgoing.pop_front();
        return next;
    }
    bool HasOutgoingMessages() const override { return !_outgoing.empty(); }

    gateway::MessageRouter router;

private:
    std::deque<std::shared_ptr<gateway::QelCoreGatewayInternalMessage>> _incoming;
    std::deque<std::shared_ptr<gateway::QelCoreGatewayInternalMessage>> _outgoing;
};

// The core as the daemon wires it for the bridge: the real gateway, router and core communicator,
// the three processors under their ids, a bus side that turns RequestN2kSync into frames, and a
// client side that records what the clients would be told.
class BridgeRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus->SetParsingHandler(parsers);
        // Communicator and gateway must share one manager: what Tick sends enters its queue, and
        // what it has routed is what the gateway passes on.
        coreCommunicator->SetCoreMessageManager(manager);
        gatewayCore->SetCoreMessageManager(manager);

        // The file has to exist before the first announcement, or the later check that it is gone
        // would prove nothing.
        test::TempDirectory::Write(marker, "");  // a freshly installed graphics package
        gateway::MessageRouter& router = manager->router;
        router.AddPath(processor_id::kServiceProvider,
                       std::make_shared<processors::ServiceProviderProcessor>(clock, coreCommunicator, present));
        router.AddPath(processor_id::kDeviceUsed, std::make_shared<processors::DeviceUsedProcessor>(present, marker));
        router.AddPath(processor_id::kCyclicResync,
                       std::make_shared<processors::CyclicResyncProcessor>(coreCommunicator));
        // Both processors get timer messages of either tag and have to pick out their own: the
        // one-second ticks serve the silence check, the minute ticks the cyclic re-sync.
        router.AddSlip(TypeNameOf<msg::TimerEventMessage>(),
                       {processor_id::kServiceProvider, processor_id::kCyclicResync});
        router.AddSlip(TypeNameOf<msg::ServiceProviderMessage>(),
                       {processor_id::kServiceProvider, processor_id::kDeviceUsed});

        busSide = std::make_shared<TestAdapter>(gatewayCore, gateway::kN2kAdapterId);
        busSide->Accept<msg::RequestN2kSync>();
        busSide->parser.AddProcessor<n2k::gateway::processors::ResyncProcessor>(TypeNameOf<msg::RequestN2kSync>(),
                                                                                std::weak_ptr<ICommunicator>(bus));
        // The clients do not accept RequestN2kSync and the bus side accepts nothing else. A
        // re-sync therefore shows up as frames on `bus` and not in ClientsGot.
        clients = std::make_shared<TestAdapter>(gatewayCore, gateway::kWebsocketAdapterId);
        clients->Accept<msg::ServiceProviderMessage>();
        clients->Accept<msg::SetAllMFDChannelsUnavailable>();
        clients->Accept<msg::ResetCache>();
        gatewayCore->AddAdapter(busSide);
        gatewayCore->AddAdapter(clients);

        provider = std::make_shared<ServiceProvider>(bus, busSide, clock);
    }

    // One message-management pass.
    void Round() {
        // The manager goes first so that its routed messages are waiting when the gateway runs. In
        // the other order they would be delivered one Round later.
        manager->RunFifo();
        gatewayCore->RunFifo();
    }

    // Leaves the clock where it is; time moves only in Seconds.
    void Tick(uint8_t tag) {
        auto timer = std::make_shared<msg::TimerEventMessage>();
        timer->periodTag = tag;
        coreCommunicator->Send(timer);
        Round();
    }

    void Seconds(int count) {
        for (int i = 0; i < count; ++i) {
            // The clock moves before the tick, so the last tick of Seconds(10) sees the full ten
            // seconds. Going second by second matters because silence is noticed on a tick.
            clock->Advance(seconds(1));
            Tick(msg::TimerEventMessage::kEverySecond);
        }
    }

    void Announce(uint32_t checksum) {
        // The other three arguments stay fixed, so a different outcome can come only from the
        // checksum or from the time passed.
        provider->CreateServiceProviderMessage(0x23, 0x05, checksum, 0x01);
        Round();
    }

    std::vector<base::gateway::TypeName> ClientsGot() {
        std::vector<base::gateway::TypeName> got;
        // The swap empties the record, so each call returns what arrived since the previous one.
        got.swap(clients->received);
        return got;
    }

    // Must stay above `marker`, whose initializer uses it: members are initialized in the order of
    // their declaration.
    test::TempDirectory directory;
    std::string marker = directory.File("is_not_used");
    std::shared_ptr<test::FakeSystemTime> clock = std::make_shared<test::FakeSystemTime>();
    std::shared_ptr<ICommunicator::ParsingHandler> parsers = BusParsers();
    std::shared_ptr<test::FakeCommunicator> bus = std::make_shared<test::FakeCommunicator>();
    // The presence state shared by the service provider and device-used processors; the tests read
    // `available` from this same object.
    std::shared_ptr<CoreServiceProvider> present = std::make_shared<CoreServiceProvider>();
    std::shared_ptr<CoreCommunicator> coreCommunicator = std::make_shared<CoreCommunicator>();
    std::shared_ptr<RoadMessageManager> manager = std::make_shared<RoadMessageManager>();
    std::shared_ptr<gateway::QelCoreGateway> gatewayCore = std::make_shared<gateway::QelCoreGateway>();
    std::shared_ptr<TestAdapter> busSide;
    std::shared_ptr<TestAdapter> clients;
    std::shared_ptr<ServiceProvider> provider;
};

TEST_F(BridgeRoadTest, PresenceSilenceAndReturn) {
    // First announcement: present, the marker goes, the cache is reset and the bus re-synced.
    Announce(0x12345678);
    EXPECT_TRUE(present->available);
    EXPECT_FALSE(test::TempDirectory::Exists(marker));
    EXPECT_EQ(ClientsGot(), (std::vector<base::gateway::TypeName>{TypeNameOf<msg::ServiceProviderMessage>(),
                                                                  TypeNameOf<msg::ResetCache>()}));
    // Being present for the first time and having a first checksum lead to one re-sync here, not
    // to one each.
    ExpectFrames(bus->Sent(), ResyncFrames());
    bus->ClearSent();

    // Heartbeats with the same checksum: nothing but the announcements themselves.
    for (int i = 0; i < 5; ++i) {
        // Fifteen seconds pass in this loop, more than the ten that count as silence, but no gap
        // is longer than three. The provider stays present only because each announcement starts
        // the count afresh.
        Seconds(3);
        Announce(0x12345678);
    }
    EXPECT_TRUE(bus->Sent().empty());
    EXPECT_EQ(ClientsGot().size(), 5u);

    // Silence: once, at the first one-second tick 10 s after the last announcement.
    Seconds(9);
    EXPECT_TRUE(present->available);
    EXPECT_TRUE(ClientsGot().empty());
    // The tenth second is the exact limit: still present after nine, absent at ten.
    Seconds(1);
    EXPECT_FALSE(present->available);
    EXPECT_EQ(ClientsGot(), (std::vector<base::gateway::TypeName>{TypeNameOf<msg::ServiceProviderMessage>(),
                                                                  TypeNameOf<msg::SetAllMFDChannelsUnavailable>()}));
    // Twenty further ticks must not report the same absence again.
    Seconds(20);
    EXPECT_TRUE(ClientsGot().empty());
    EXPECT_TRUE(bus->Sent().empty());

    // Back with the same checksum: one re-sync, no cache reset.
    Announce(0x12345678);
    EXPECT_TRUE(present->available);
    // No ResetCache, so the last checksum has to survive the time of absence.
    EXPECT_EQ(ClientsGot(), (std::vector<base::gateway::TypeName>{TypeNameOf<msg::ServiceProviderMessage>()}));
    ExpectFrames(bus->Sent(), ResyncFrames());
    bus->ClearSent();

    // A new checksum while present: cache reset and one re-sync.
    Seconds(1);
    Announce(0x9ABCDEF0);
    EXPECT_EQ(ClientsGot(), (std::vector<base::gateway::TypeName>{TypeNameOf<msg::ServiceProviderMessage>(),
                                                                  TypeNameOf<msg::ResetCache>()}));
    ExpectFrames(bus->Sent(), ResyncFrames());
}

TEST_F(BridgeRoadTest, BackWithANewChecksumReSyncsForBothReasonsInOrder) {
    Announce(1);
    // Ten silent seconds make the provider absent, so the next announcement is both a return and a
    // change of checksum.
    Seconds(10);
    bus->ClearSent();
    ClientsGot();
    Announce(2);
    std::vector<ExpectedFrame> twice = ResyncFrames();
    // A second vector is needed because insert must not be given a range from the vector it
    // inserts into.
    const std::vector<ExpectedFrame> again = ResyncFrames();
    twice.insert(twice.end(), again.begin(), again.end());
    // Each of the two reasons brings its own full set of four frames, eight in all, one set after
    // the other; the clients still get a single ResetCache.
    ExpectFrames(bus->Sent(), twice);
    EXPECT_EQ(ClientsGot(), (std::vector<base::gateway::TypeName>{TypeNameOf<msg::ServiceProviderMessage>(),
                                                                  TypeNameOf<msg::ResetCache>()}));
}

TEST_F(BridgeRoadTest, FiveMinuteReSyncOnTheFifthMinuteTick) {
    // The clock stands still throughout and CyclicResyncProcessor is not given one, so it is the
    // number of minute ticks that counts, not the time elapsed.
    for (int minute = 1; minute <= 4; ++minute) {
        Tick(msg::TimerEventMessage::kEveryMinute);
    }
    EXPECT_TRUE(bus->Sent().empty());
    Tick(msg::TimerEventMessage::kEveryMinute);
    ExpectFrames(bus->Sent(), ResyncFrames());
}

}  // namespace
}  // namespace qel::core
