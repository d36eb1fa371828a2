// The switching modules' input/output status as the pages see it: the frames each page receives
// for reports, silent modules and subscriptions (through the real server over a fake transport),
// the module states over time on a fake clock, and the reset and its bus requests when the display
// bridge announces a new configuration.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/uv/loop.h"
#include "core/arvelo_device.h"
#include "core/icommunicator.h"
#include "core/n2k/arvelo_bootloading_message_parser.h"
#include "core/n2k/arvelo_mfd_network_management_parser.h"
#include "core/service_provider.h"
#include "core/ws/arvelo_io_status_service.h"
#include "core/ws/websocket.h"
#include "support/fake_communicator.h"
#include "support/fake_system_time.h"
#include "support/fake_ws_server.h"
#include "support/log_capture.h"
#include "support/proprietary_frames.h"

namespace qel::test {
namespace {

using core::ArveloDevice;
using core::ws::ArveloIoStatusService;
using core::ws::Websocket;
using Connection = std::shared_ptr<FakeWsConnection>;
using Frames = std::vector<std::string>;
using namespace std::chrono_literals;

using StatusBytes = std::array<uint8_t, 10>;

// Joins the values as decimal numbers with a comma before each one but the first, so 4 and 7 give
// "4,7" and an empty list gives an empty string.
std::string ByteList(const std::vector<int>& bytes) {
    std::string text;
    for (const int byte : bytes) {
        text += (text.empty() ? "" : ",") + std::to_string(byte);
    }
    return text;
}

// Builds the exact text a page should receive for one channel. Tests compare frames as whole
// strings, so key order and the lack of spaces matter. The size is 12 because the unit id and the
// channel precede the ten status bytes: kind 2, unit 4, channel 7 with kStatusA gives data 4,7,1,2
// and so on up to 10, with messagecmd 2.
std::string ChannelInfoFrame(int kind, int arveloId, int channel, const StatusBytes& status) {
    std::vector<int> data{arveloId, channel};
    data.insert(data.end(), status.begin(), status.end());
    return R"({"data":[)" + ByteList(data) + R"(],"messagecmd":)" + std::to_string(kind) +
           R"(,"messagetype":32,"size":12})";
}

// The data holds the unit id alone, hence size 1. Unlike in a channel frame, messagecmd is fixed
// here and doesn't carry a report's kind.
std::string GoneFrame(int arveloId) {
    return R"({"data":[)" + std::to_string(arveloId) + R"(],"messagecmd":1,"messagetype":34,"size":1})";
}

const StatusBytes kStatusA{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
// Has bytes with the top bit set: 0xFF and 0x80 must reach the page as 255 and 128, so a signed
// conversion on the way would show up as a negative number.
const StatusBytes kStatusB{0xFF, 0, 0x80, 0, 0, 0, 0, 0, 0, 0x7F};

// Wires a real Websocket and a real status service to a fake transport, bus and clock. Tests feed
// reports or run CyclicCheck by hand, then read what the pages, the bus and the sync queue
// recorded. Time moves only when a test advances the clock.
class IoStatusServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        Websocket::Options options;
        options.port = 0;
        options.host = "127.0.0.1";
        options.clock = clock;
        options.server = transport;
        websocket = std::make_shared<Websocket>(loop, options);
        busParsers->RegisterParser<core::n2k::ArveloBootloadingMessageParser>();
        busParsers->RegisterParser<core::n2k::ArveloMfdNetworkManagementParser>();
        bus->SetParsingHandler(busParsers);
        // The service is built on the websocket, and Init then takes the service, so the websocket
        // object has to exist first and Init has to come after both.
        service = std::make_shared<ArveloIoStatusService>(websocket, provider, bus, clock);
        websocket->Init(webParsers, webCommands, {}, provider, {}, service, {}, {}, {});
        // With a fake transport nothing is active on the loop: Start returns once listening.
        ASSERT_TRUE(websocket->Start());
        // Two pages let a test tell a frame sent to every page from an answer meant for one.
        first = Page();
        second = Page();
    }

    // A connected page, every page's greeting read.
    Connection Page() {
        Connection page = transport->Connect();
        // Added to the list before the clearing, so that the new page's own greeting is wiped as
        // well.
        pages.push_back(page);
        ClearFrames();
        return page;
    }

    void ClearFrames() {
        for (const Connection& page : pages) {
            page->frames.clear();
        }
    }

    // A module record as the bus commands make it after its bootloader reply.
    std::shared_ptr<ArveloDevice> Module(uint8_t unitId, uint8_t serialByte, uint8_t address) {
        // The record starts with the current fake time, so it counts as just heard. The service
        // doesn't know it until it is passed in with a report.
        auto module = std::make_shared<ArveloDevice>();
        module->unitId = unitId;
        module->serialByte = serialByte;
        module->sourceAddress = address;
        module->timeStamp = clock->Now();
        return module;
    }

    // What the status-report command does for one channel record.
    void Report(const std::shared_ptr<ArveloDevice>& module, uint8_t channel, uint8_t kind,
                const StatusBytes& status = kStatusA) {
        // The record is filled in before the service sees it, because the outgoing frame is built
        // from it; the kind set here comes out as the frame's messagecmd. The channel indexes the
        // record directly, so it must be below kChannelCount. Tests of bad channels call the
        // service themselves.
        module->channels[channel].status = kind;
        module->channels[channel].channelNumber = channel;
        module->channels[channel].valueBytes = status;
        // Refreshing the time is what ends a module's silence for the next CyclicCheck.
        module->timeStamp = clock->Now();
        service->ProcessIoStatusReport(module, channel);
    }

    void Subscribe(const Connection& page) {
        // Goes in as a page's raw message through the transport and the server's parsers. The
        // answer is already in the page's frames when this returns.
        transport->Receive(page, R"({"messagetype":96,"messagecmd":2,"size":0,"data":[]})");
    }

    // Members are initialised in the order they are declared: webCommands takes webParsers and
    // provider takes clock, so those two must stay above their users.
    std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::Create();
    std::shared_ptr<FakeSystemTime> clock = std::make_shared<FakeSystemTime>();
    std::shared_ptr<FakeWsServer> transport = std::make_shared<FakeWsServer>();
    std::shared_ptr<core::ws::WsParsingHandler> webParsers = std::make_shared<core::ws::WsParsingHandler>();
    std::shared_ptr<core::ws::WsCommandHandler> webCommands =
        std::make_shared<core::ws::WsCommandHandler>(webParsers);
    std::shared_ptr<core::ICommunicator::ParsingHandler> busParsers =
        std::make_shared<core::ICommunicator::ParsingHandler>();
    std::shared_ptr<FakeCommunicator> bus = std::make_shared<FakeCommunicator>();
    // The provider gets an empty communicator pointer, so frames found in bus->Sent() cannot have
    // been sent through it.
    std::shared_ptr<core::ServiceProvider> provider = std::make_shared<core::ServiceProvider>(
        std::weak_ptr<core::ICommunicator>(), std::weak_ptr<core::gateway::IQelCoreApiAdapter>(), clock);
    std::shared_ptr<Websocket> websocket;
    std::shared_ptr<ArveloIoStatusService> service;
    // Holds each connection made by Page, so ClearFrames reaches them all; first and second point
    // to entries of this list.
    std::vector<Connection> pages;
    Connection first;
    Connection second;
};

// ---- reports ----

TEST_F(IoStatusServiceTest, FirstReportDeclaresTheUnitGoneThenShowsTheChannelToEveryPage) {
    LogCapture log;
    const auto module = Module(4, 0x31, 0x21);
    Report(module, 7, 2, kStatusA);

    // The order counts: the gone frame must precede the channel frame, or a page would drop the
    // channel it had just been shown.
    const Frames expected{GoneFrame(4), ChannelInfoFrame(2, 4, 7, kStatusA)};
    EXPECT_EQ(first->frames, expected);
    EXPECT_EQ(second->frames, expected);
    EXPECT_EQ(log.Count("Old Device is gone. Device gone", "DEBUG"), 1U);
    // The service keeps the very record it was given, not a copy, which is why other tests can
    // read a module's state from their own pointer.
    EXPECT_EQ(service->GetDevices().at(4), module);
}

TEST_F(IoStatusServiceTest, LaterReportsOfTheUnitSendOnlyTheChannelUnlessTheSerialByteChanged) {
    const auto module = Module(4, 0x31, 0x21);
    Report(module, 7, 2);
    ClearFrames();

    LogCapture log;
    Report(module, 8, 3, kStatusB);
    EXPECT_EQ(first->frames, Frames{ChannelInfoFrame(3, 4, 8, kStatusB)});
    EXPECT_EQ(log.Count("Same device", "DEBUG"), 1U);

    // A fresh record of the same module (same serial byte) replaces the old one quietly.
    ClearFrames();
    // A different object with the same unit id and serial byte. The stored pointer must change,
    // yet no gone frame may be sent, since identity rests on the serial byte and not on the
    // object.
    const auto again = Module(4, 0x31, 0x21);
    Report(again, 1, 1, kStatusA);
    EXPECT_EQ(first->frames, Frames{ChannelInfoFrame(1, 4, 1, kStatusA)});
    EXPECT_EQ(service->GetDevices().at(4), again);

    // Another module under the same unit id: the unit is declared gone first.
    ClearFrames();
    const auto other = Module(4, 0x99, 0x22);
    Report(other, 1, 1, kStatusB);
    EXPECT_EQ(first->frames, (Frames{GoneFrame(4), ChannelInfoFrame(1, 4, 1, kStatusB)}));
    EXPECT_EQ(service->GetDevices().at(4), other);
}

TEST_F(IoStatusServiceTest, ReportsOutsideTheRecordAreDroppedWithALog) {
    LogCapture log;
    const auto module = Module(4, 0x31, 0x21);
    // Channels count from 0, so with 32 of them index 32 is the first invalid one and 255 the
    // largest a byte can hold. The check comes before the module is stored, so even a valid record
    // leaves no trace in GetDevices.
    service->ProcessIoStatusReport(module, ArveloDevice::kChannelCount);
    service->ProcessIoStatusReport(module, 255);
    service->ProcessIoStatusReport(nullptr, 0);

    EXPECT_TRUE(first->frames.empty());
    EXPECT_TRUE(service->GetDevices().empty());
    EXPECT_EQ(log.Count("beyond the module's 32 channels; dropped", "WARNING"), 2U);
    EXPECT_EQ(log.Count("without a module record", "ERROR"), 1U);
}

// ---- module states over time ----

struct Check {
    // Label shown in the failure trace, to tell the steps of a scenario apart.
    const char* what;
    std::chrono::nanoseconds advance;  // before the check
    bool reportFirst;                  // the module reports just before the check
    uint32_t state;                    // after the check
    // Whether this pass sends the gone frame of unit 4 to both pages.
    bool goneToPages;
    // Whether this pass puts the module's bus address into the provider's sync queue.
    bool syncQueued;
    const char* line;  // the debug line of the transition, or null
};

// The steps run in order on one module, each starting from the state and the clock the one before
// left behind.
struct StateScenario {
    const char* name;
    std::vector<Check> checks;
};

// A module is silent once more than 65 s have passed since its last report; exactly 65 s is still
// active. Silence moves it one state per pass, however long it lasted: 70 s leads only to
// requested, the next pass to gone, the one after to inactive. A report brings it back to active
// from any of these, but a sync is queued only from gone or inactive.
TEST_F(IoStatusServiceTest, ModuleStatesFollowTheReportsOverTime) {
    constexpr uint32_t kActive = ArveloDevice::kStateActive;
    constexpr uint32_t kInactive = ArveloDevice::kStateInactive;
    constexpr uint32_t kRequested = ArveloDevice::kStateRequested;
    constexpr uint32_t kGone = ArveloDevice::kStateGone;
    const std::vector<StateScenario> scenarios{
        {"a silent module is requested, then gone, then inactive, and synced when it reports again",
         {{"fresh", 0ns, false, kActive, false, false, "(Active) Device with arvSA: 4"},
          {"at the window's end", 65s, false, kActive, false, false, "(Active) Device with arvSA: 4"},
          {"just past it", 1ns, false, kRequested, false, false, "(requested)  No more ping 4"},
          {"next pass", 15s, false, kGone, true, false, "(Gone) Was requested and now is gone  "},
          {"after gone", 15s, false, kInactive, false, false, nullptr},
          {"still silent", 15s, false, kInactive, false, false, "Device is inactive"},
          {"reports again", 15s, true, kActive, false, true, "Was gone came back."},
          {"stays", 15s, false, kActive, false, false, "(Active) Device with arvSA: 4"}}},
        {"a requested module that reports again is active without a sync",
         {{"silent", 70s, false, kRequested, false, false, "(requested)  No more ping 4"},
          {"reports", 15s, true, kActive, false, false, "Device was update after sync"}}},
        {"a gone module that reports again is synced",
         {{"silent", 70s, false, kRequested, false, false, nullptr},
          {"gone", 15s, false, kGone, true, false, nullptr},
          {"reports", 15s, true, kActive, false, true, "Was gone came back."}}},
        {"reports within the window keep a module active",
         {{"", 60s, true, kActive, false, false, nullptr},
          {"", 60s, true, kActive, false, false, nullptr},
          {"", 64s, false, kActive, false, false, nullptr}}},
    };

    for (const StateScenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // Each scenario gets a new record, so its states start afresh. Unit 4 is still known to
        // the service from the scenario before, and the equal serial byte lets the new record take
        // its place.
        const auto module = Module(4, 0x31, 0x21);
        Report(module, 0, 1);
        for (const Check& check : scenario.checks) {
            SCOPED_TRACE(check.what);
            clock->Advance(check.advance);
            if (check.reportFirst) {
                Report(module, 0, 1);
            }
            // Cleared after the report, so that its channel frame and the syncs of earlier steps
            // aren't counted as results of this pass.
            ClearFrames();
            provider->GetSyncQueue().clear();
            LogCapture log;

            service->CyclicCheck();

            EXPECT_EQ(module->state, check.state);
            // Both fields agree once a pass is over, so the next pass judges its transition from
            // the state reached here.
            EXPECT_EQ(module->previousState, check.state);
            EXPECT_EQ(first->frames, check.goneToPages ? Frames{GoneFrame(4)} : Frames{});
            EXPECT_EQ(second->frames, first->frames);
            // The sync goes to the module's bus address.
            EXPECT_EQ(provider->GetSyncQueue(),
                      check.syncQueued ? core::ServiceProvider::SyncQueue{0x21} : core::ServiceProvider::SyncQueue{});
            // A null line means that the log isn't checked for this step, not that nothing was
            // logged.
            if (check.line) {
                EXPECT_TRUE(log.Contains(check.line, "DEBUG"));
            }
        }
        EXPECT_TRUE(bus->Sent().empty()) << "no reset without a new configuration";
    }
}

TEST_F(IoStatusServiceTest, AnUnknownPreviousStateIsOnlyReplaced) {
    const auto silent = Module(4, 0x31, 0x21);
    const auto busy = Module(5, 0x32, 0x22);
    Report(silent, 0, 1);
    Report(busy, 0, 1);
    // 9 matches none of the known states, so no transition applies. The silent module goes
    // straight to inactive instead of requested, the reporting one to active, and neither causes a
    // frame or a sync.
    silent->previousState = 9;
    busy->previousState = 9;
    clock->Advance(70s);
    Report(busy, 0, 1);
    ClearFrames();

    service->CyclicCheck();
    EXPECT_EQ(silent->state, ArveloDevice::kStateInactive);
    EXPECT_EQ(silent->previousState, ArveloDevice::kStateInactive);
    EXPECT_EQ(busy->state, ArveloDevice::kStateActive);
    EXPECT_TRUE(first->frames.empty());
    EXPECT_TRUE(provider->GetSyncQueue().empty());
}

TEST_F(IoStatusServiceTest, WithoutTheServiceProviderNoSyncIsQueuedAndNothingBreaks) {
    const auto module = Module(4, 0x31, 0x21);
    Report(module, 0, 1);
    clock->Advance(70s);
    // Two passes at the same clock time are enough: the first makes the module requested, the
    // second gone.
    service->CyclicCheck();
    service->CyclicCheck();
    EXPECT_EQ(module->state, ArveloDevice::kStateGone);

    // Coming back from gone is the transition that queues a sync, so it is the one that needs the
    // provider. The state must change even so.
    provider.reset();
    Report(module, 0, 1);
    service->CyclicCheck();
    EXPECT_EQ(module->state, ArveloDevice::kStateActive);
}

// ---- pages that subscribe to channel information ----

TEST_F(IoStatusServiceTest, SubscribingPageGetsTheReportedChannelsOfActiveAndRequestedModules) {
    const auto active = Module(1, 0x01, 0x21);
    const auto requested = Module(2, 0x02, 0x22);
    const auto gone = Module(3, 0x03, 0x23);
    const auto inactive = Module(4, 0x04, 0x24);
    // Reports 15 s apart, then passes every 15 s: each module is one pass further on than the next.
    Report(inactive, 0, 1);
    clock->Advance(15s);
    Report(gone, 0, 1);
    clock->Advance(15s);
    Report(requested, 9, 3, kStatusB);
    clock->Advance(45s);
    // The clock stands at 75 s here, with reports made at 0, 15 and 30 s and passes at 75, 90 and
    // 105 s. Unit 4 passes the 65 s limit at the first pass and ends inactive after three steps.
    // Unit 3 passes it at 90 s and ends gone. Unit 2 passes it at 105 s and ends requested.
    for (int pass = 0; pass < 3; ++pass) {
        service->CyclicCheck();
        clock->Advance(15s);
    }
    // Reported after the last pass, so this module is active without one and the other three keep
    // their states. Channels 0 and 31 are the two ends of the record.
    Report(active, 0, 1, kStatusA);
    Report(active, 31, 5, kStatusB);
    ASSERT_EQ(inactive->state, ArveloDevice::kStateInactive);
    ASSERT_EQ(gone->state, ArveloDevice::kStateGone);
    ASSERT_EQ(requested->state, ArveloDevice::kStateRequested);
    ASSERT_EQ(active->state, ArveloDevice::kStateActive);
    ClearFrames();

    Subscribe(second);

    EXPECT_TRUE(first->frames.empty()) << "only the subscribing page";
    // Ordered by unit id, then by channel. Channels without a report are left out, as are units 3
    // and 4, being gone and inactive.
    EXPECT_EQ(second->frames, (Frames{ChannelInfoFrame(1, 1, 0, kStatusA), ChannelInfoFrame(5, 1, 31, kStatusB),
                                      ChannelInfoFrame(3, 2, 9, kStatusB)}));
    // Besides sending the current channels once, the server marks the page as a subscriber. The
    // cast gives FindSubscriber the interface pointer it looks connections up by.
    EXPECT_TRUE(websocket->FindSubscriber(std::static_pointer_cast<base::websocket::IConnection>(second))
                    ->channelInfoSubscribed);
}

// ---- a new configuration of the display bridge ----

TEST_F(IoStatusServiceTest, NewConfigurationChecksumForgetsEveryModuleAndAsksTheBusOnce) {
    Report(Module(4, 0x31, 0x21), 0, 1);
    Report(Module(9, 0x32, 0x22), 0, 1);
    // A pass before any configuration message, to show that the requests further down come from
    // the changed checksum and not from the first pass.
    service->CyclicCheck();
    ASSERT_TRUE(bus->Sent().empty());
    ClearFrames();

    LogCapture log;
    // The third argument is the configuration checksum that CyclicCheck compares with the one it
    // last saw.
    provider->CreateServiceProviderMessage(0x40, 0x0A, 0x12345678, 0);
    service->CyclicCheck();

    EXPECT_EQ(first->frames, (Frames{GoneFrame(4), GoneFrame(9)}));
    EXPECT_EQ(second->frames, first->frames);
    EXPECT_TRUE(service->GetDevices().empty());
    EXPECT_EQ(log.Count("Request bootloader", "DEBUG"), 1U);

    const auto& sent = bus->Sent();
    // One change gives two requests, whatever the number of modules forgotten. They differ in
    // source address, 0xFF and then 0, and the first carries one more byte, 0xFF, after its
    // header.
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0]->pgn, core::n2k::kProprietaryPgn);
    EXPECT_EQ(sent[0]->sourceAddress, 0xFF);
    EXPECT_EQ(sent[0]->destinationAddress, 0xFF);
    EXPECT_EQ(sent[0]->priority, 7U);
    EXPECT_EQ(sent[0]->transferMethod, core::n2k::CanRawMessage::kFastPacket);
    EXPECT_EQ(sent[0]->data, Concat(BuiltHeaderBytes(200100, 176, 0xF0, 0xFF), {0xFF}));
    EXPECT_EQ(sent[1]->pgn, core::n2k::kProprietaryPgn);
    EXPECT_EQ(sent[1]->sourceAddress, 0);
    EXPECT_EQ(sent[1]->destinationAddress, 0xFF);
    EXPECT_EQ(sent[1]->priority, 7U);
    EXPECT_EQ(sent[1]->data, BuiltHeaderBytes(400000, 18, 0xF0, 0xFF));

    // The same checksum at the next pass: nothing again.
    bus->ClearSent();
    ClearFrames();
    // The pass that sent the requests also took over the new checksum, so an unchanged value must
    // not trigger the reset again.
    service->CyclicCheck();
    EXPECT_TRUE(bus->Sent().empty());
    EXPECT_TRUE(first->frames.empty());

    // A module that reports after the reset is tracked afresh.
    Report(Module(4, 0x31, 0x21), 0, 1);
    // Only unit 4 is back; unit 9 stays forgotten until it reports.
    EXPECT_EQ(service->GetDevices().size(), 1U);
}

TEST_F(IoStatusServiceTest, TheChecksumKnownAtConstructionIsNoChange) {
    provider->CreateServiceProviderMessage(0x40, 0x0A, 77, 0);
    // Built after the message, so 77 is its starting checksum. The fixture's own service shares
    // the provider and the bus, but no pass is run on it here, so each frame on the bus comes from
    // this one.
    auto later = std::make_shared<ArveloIoStatusService>(websocket, provider, bus, clock);
    later->CyclicCheck();
    EXPECT_TRUE(bus->Sent().empty());

    // Back to 0 is a change too.
    provider->CreateServiceProviderMessage(0x40, 0x0A, 0, 0);
    later->CyclicCheck();
    EXPECT_EQ(bus->Sent().size(), 2U);
}

TEST_F(IoStatusServiceTest, WithoutServerOrBusTheServiceKeepsTrackingQuietly) {
    // An empty server pointer and a null bus must both be accepted. The fixture's pages and bus
    // exist but aren't given to this service, so they must stay untouched.
    auto quiet = std::make_shared<ArveloIoStatusService>(std::weak_ptr<core::ws::IWebsocket>(), provider, nullptr,
                                                         clock);
    const auto module = Module(4, 0x31, 0x21);
    // Set by hand because Report would pass the module to the fixture's service instead.
    module->channels[0].status = 1;
    quiet->ProcessIoStatusReport(module, 0);
    provider->CreateServiceProviderMessage(0x40, 0x0A, 5, 0);
    quiet->CyclicCheck();

    // The empty list shows that the reset still forgets its modules when neither the gone frames
    // nor the bus requests can be sent.
    EXPECT_TRUE(quiet->GetDevices().empty());
    EXPECT_TRUE(first->frames.empty());
    EXPECT_TRUE(bus->Sent().empty());
}

}  // namespace
}  // namespace qel::test
