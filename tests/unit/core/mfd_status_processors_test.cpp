// The request step and the processors that keep the channel cache: status requests answered from
// the cache, bus status updates stored and completed, cache reset, unavailable marking and the
// in-sync check; and the road of a status request through the core to the asking adapter only.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/gateway/messages.h"
#include "base/json_reader.h"
#include "core/core_communicator.h"
#include "core/core_message_manager.h"
#include "core/core_service_provider.h"
#include "core/gateway/qel_core_gateway.h"
#include "core/mfd_channel_collection.h"
#include "core/processors/mfd_status_cache_processor.h"
#include "core/processors/mfd_status_request_processor.h"
#include "core/processors/mfd_status_update_processor.h"
#include "core/processors/request_processor.h"
#include "support/fake_core_communicator.h"
#include "support/fake_gateway.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

namespace qel::test {
namespace {

namespace msg = base::gateway::messages;
using core::MfdChannel;
using core::MfdChannelCollection;
using core::gateway::QelCoreGatewayInternalMessage;
using core::processors::MfdStatusCacheProcessor;
using core::processors::MfdStatusRequestProcessor;
using core::processors::MfdStatusUpdateProcessor;
using core::processors::RequestProcessor;

// Wraps a message the way the core hands it to its processors. A processor may replace the message
// inside the envelope, so tests that expect an answer read it back from there. The default origin
// 5 is also the number of the web adapter in the routing fixture below, where 3 is the bus.
std::shared_ptr<QelCoreGatewayInternalMessage> Envelope(std::shared_ptr<msg::IQelCoreMessage> message,
                                                        uint8_t origin = 5) {
    return std::make_shared<QelCoreGatewayInternalMessage>(origin, std::move(message));
}

// Builds an entry as it arrives, with id, type and raw bytes only. State, flags, dimmer level and
// signal value are left alone, so when a test finds them filled in, the processor did it. A
// shorter list is padded with zeros to ten bytes.
msg::MfdStatusUpdate BusEntry(uint16_t id, uint8_t type, std::array<uint8_t, 10> status) {
    msg::MfdStatusUpdate entry;
    entry.channelId = id;
    entry.channelType = type;
    entry.rawStatus = status;
    // Only the first byte goes into the raw value, also for kinds that use more bytes.
    entry.rawValue = status[0];
    return entry;
}

// Keeps order and duplicates, because both are part of what a status reply promises.
std::vector<uint16_t> Ids(const std::vector<msg::MfdStatusUpdate>& updates) {
    std::vector<uint16_t> ids;
    for (const auto& update : updates) {
        ids.push_back(update.channelId);
    }
    return ids;
}

// The cache is shared with the processors under test, so a test can prepare it beforehand and
// inspect it afterwards. GoogleTest builds a new fixture for each test, which means that no
// channel status carries over.
class MfdStatusProcessorsTest : public ::testing::Test {
protected:
    std::shared_ptr<MfdChannelCollection> channels = std::make_shared<MfdChannelCollection>();
    std::shared_ptr<FakeCoreCommunicator> communicator = std::make_shared<FakeCoreCommunicator>();
    // Must be declared before signalInfo, whose initializer asks the directory for a path; members
    // are initialized in the order of their declaration.
    TempDirectory dir;
    std::string signalInfo = dir.File("signal-info.json");
    LogCapture log;
};

TEST_F(MfdStatusProcessorsTest, RequestStepOnlyMarksTheEnvelope) {
    auto request = std::make_shared<msg::MfdStatusUpdateRequest>();
    auto envelope = Envelope(request);
    RequestProcessor processor;
    processor.Execute(envelope);
    EXPECT_TRUE(envelope->isRequest);
    // The same pointer as before: the step neither replaces nor copies the message.
    EXPECT_EQ(envelope->message, request);
    EXPECT_EQ(processor.GetName(), "Set request flag true");
}

TEST_F(MfdStatusProcessorsTest, StatusRequestIsAnsweredFromTheCacheInRequestOrder) {
    // Gives channel 3 a dimmer status. Its second byte is 0x32, which is 50, and the reply is
    // expected to show ten times that, 500.
    channels->GetMfdChannel(3)->get().Update(msg::kChannelKindDimmer, {0x01, 0x32}, 0x01);
    auto request = std::make_shared<msg::MfdStatusUpdateRequest>();
    request->requestId = "client-9";
    // Covers a repeated id, one below and one above the valid range of 1 to 500, and a channel
    // that never reported. The two invalid ids are dropped, which leaves 3, 3 and 10.
    request->channelIds = {3, 3, 0, 600, 10};
    auto envelope = Envelope(request);
    // Drops whatever the preparation logged, so that the error count below belongs to the request
    // alone.
    log.Clear();

    // The processor keeps nothing between calls that this test needs, so a temporary object is
    // enough.
    MfdStatusRequestProcessor(channels).Execute(envelope);

    const auto reply = std::dynamic_pointer_cast<msg::MfdStatusUpdateReply>(envelope->message);
    // The checks that follow dereference the reply, so the test has to stop here if the message
    // was not replaced.
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->requestId.empty());  // the gateway gives it the request's id
    EXPECT_EQ(Ids(reply->updates), (std::vector<uint16_t>{3, 3, 10}));
    EXPECT_EQ(reply->updates[0].dimmerLevel, 500);
    EXPECT_EQ(reply->updates[1].flags, 0x01);
    // A channel that never reported carries only its id and type.
    const msg::MfdStatusUpdate& never = reply->updates[2];
    EXPECT_EQ(never.channelType, 0);
    // One sum covers five fields at once; each of them has to be zero for a channel without a
    // status.
    EXPECT_EQ(never.state + never.flags + never.dimmerLevel + never.signalValue + never.rawValue, 0u);
    EXPECT_EQ(log.Count("MFD CHANNEL OVER 500!", "ERROR"), 1u);  // two asked for: one line, counting
    EXPECT_TRUE(log.Contains("Executing MfdStatusRequest", "DEBUG"));
}

TEST_F(MfdStatusProcessorsTest, StatusRequestWithoutCacheGetsAnEmptyReply) {
    auto request = std::make_shared<msg::MfdStatusUpdateRequest>();
    // Both ids are valid, so the empty reply comes from the absent cache and not from the range
    // check.
    request->channelIds = {1, 2};
    auto envelope = Envelope(request);
    std::weak_ptr<MfdChannelCollection> gone;
    {
        auto temporary = std::make_shared<MfdChannelCollection>();
        // The block owns the only shared pointer, so the cache is destroyed at its end and the
        // processor gets a reference that has already expired. It must still replace the request
        // with a reply, or the asking client would wait for one in vain.
        gone = temporary;
    }
    MfdStatusRequestProcessor(gone).Execute(envelope);
    const auto reply = std::dynamic_pointer_cast<msg::MfdStatusUpdateReply>(envelope->message);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->updates.empty());
}

TEST_F(MfdStatusProcessorsTest, ProcessorsLeaveMessagesOfOtherTypesAsTheyAre) {
    auto other = std::make_shared<msg::ResetCache>();
    auto envelope = Envelope(other);
    MfdStatusRequestProcessor(channels).Execute(envelope);
    MfdStatusUpdateProcessor(channels).Execute(envelope);
    EXPECT_EQ(envelope->message, other);
    // One error line from each processor, in the order of the two calls above.
    EXPECT_EQ(log.Messages("ERROR"), (std::vector<std::string>{"Message message is not of type MfdStatusUpdateRequest",
                                                               "Message is not supported"}));

    // The cache processor passes other types without a word.
    log.Clear();
    auto control = std::make_shared<msg::MfdControlMessage>();
    auto controlEnvelope = Envelope(control);
    MfdStatusCacheProcessor(channels, communicator, signalInfo).Execute(controlEnvelope);
    EXPECT_EQ(controlEnvelope->message, control);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(MfdStatusProcessorsTest, StatusUpdateIsStoredAndEntriesAreCompletedFromTheCache) {
    auto update = std::make_shared<msg::MfdStatusUpdateMessage>();
    update->updates.push_back(BusEntry(7, msg::kChannelKindDimmer, {0x01, 0x32}));
    update->updates.push_back(BusEntry(0, msg::kChannelKindDimmer, {0x01, 0x32}));
    // The value sits in the bytes after the first two, lowest byte first: 0x10, 0x27, 0x00, 0x00
    // is 0x2710, or 10000.
    update->updates.push_back(BusEntry(9, msg::kChannelKindSignalValue, {0x81, 0x00, 0x10, 0x27, 0x00, 0x00}));
    update->updates.push_back(BusEntry(1, msg::kChannelKindMomentary, {0x01}));
    auto envelope = Envelope(update, 3);

    MfdStatusUpdateProcessor(channels).Execute(envelope);

    ASSERT_EQ(envelope->message, update);  // edited in place
    // A reference into the cache, not a copy, so it shows what the processor stored.
    const MfdChannel& seven = channels->GetMfdChannel(7)->get();
    EXPECT_EQ(seven.type, msg::kChannelKindDimmer);
    EXPECT_EQ(seven.status[1], 0x32);
    // A single report from the bus sets all three marks. The in-sync check depends on them: a
    // channel in the configuration whose status is not current counts as missing.
    EXPECT_TRUE(seven.statusValid && seven.inConfiguration && seven.statusCurrent);
    const auto& dimmer = update->updates[0];
    EXPECT_EQ(dimmer.flags, 0x01);
    EXPECT_EQ(dimmer.dimmerLevel, 500);
    // Id 0 is passed on as it came.
    const auto& outside = update->updates[1];
    EXPECT_EQ(outside.flags, 0);
    EXPECT_EQ(outside.dimmerLevel, 0);
    EXPECT_EQ(outside.rawStatus[1], 0x32);
    const auto& signal = update->updates[2];
    // For a signal value, state 1 is separated from the first byte 0x81, while flags keep the
    // whole byte. Compare the pulse channel in the next test, where the state is the full 0x81.
    EXPECT_EQ(signal.state, 1);
    EXPECT_EQ(signal.flags, 0x81);
    EXPECT_EQ(signal.signalValue, 10000u);
    EXPECT_EQ(update->updates[3].state, 1);
    // Id 0 is reported with the same text as an id that is too high, and the other three entries
    // cause no such line.
    EXPECT_EQ(log.Count("MFD CHANNEL OVER 500!", "ERROR"), 1u);
}

TEST_F(MfdStatusProcessorsTest, SetAllUnavailableSendsOnAll500ChannelsMarked) {
    // Only channel 5 gets a status, which makes it the one channel whose bytes can be marked; the
    // other 499 show what happens without one.
    channels->GetMfdChannel(5)->get().Update(msg::kChannelKindPulse, {0x01}, 0x01);
    auto envelope = Envelope(std::make_shared<msg::SetAllMFDChannelsUnavailable>(), 0);

    MfdStatusCacheProcessor(channels, communicator, signalInfo).Execute(envelope);

    const auto update = std::dynamic_pointer_cast<msg::MfdStatusUpdateMessage>(envelope->message);
    ASSERT_TRUE(update);
    // The loop and the checks below index into the list, so a wrong size must end the test.
    // Channel ids start at 1, so the entry of channel 5 is at index 4.
    ASSERT_EQ(update->updates.size(), 500u);
    for (uint16_t id = 1; id <= 500; ++id) {
        EXPECT_EQ(update->updates[id - 1].channelId, id);
    }
    // The stored 0x01 comes out with its top bit set: 0x01 | 0x80 = 0x81.
    EXPECT_EQ(update->updates[4].rawStatus[0], 0x81);
    EXPECT_EQ(update->updates[4].rawValue, 0x81u);
    EXPECT_EQ(update->updates[4].state, 0x81);  // the low byte of the value, for a pulse channel
    EXPECT_EQ(update->updates[5].rawStatus[0], 0);  // no status: only id and type
    EXPECT_FALSE(channels->GetMfdChannel(5)->get().statusCurrent);
    // The result travels on in the envelope, and nothing is sent separately through the
    // communicator.
    EXPECT_TRUE(communicator->sent.empty());
}

TEST_F(MfdStatusProcessorsTest, ResetCacheClearsEveryStatusAndReloadsTheDescriptions) {
    TempDirectory::Write(signalInfo, R"([{"signalId":2,"description":"Bilge pump"}])");
    channels->LoadSignalInfo(base::JsonReader(signalInfo));
    channels->GetMfdChannel(2)->get().Update(msg::kChannelKindPulse, {0x01}, 0x01);
    channels->GetMfdChannel(400)->get().Update(msg::kChannelKindDimmer, {0x01, 0x10}, 0x01);
    // The file changes after it was loaded, so the new text can reach the cache only if the reset
    // reads the file again.
    TempDirectory::Write(signalInfo, R"([{"signalId":2,"description":"Bilge pump aft"}])");
    auto envelope = Envelope(std::make_shared<msg::ResetCache>(), 0);

    MfdStatusCacheProcessor(channels, communicator, signalInfo).Execute(envelope);

    const auto update = std::dynamic_pointer_cast<msg::MfdStatusUpdateMessage>(envelope->message);
    ASSERT_TRUE(update);
    // The reset request is turned into a status update without entries; the cleared channels are
    // not listed in it.
    EXPECT_TRUE(update->updates.empty());
    for (const MfdChannel& channel : channels->GetChannels()) {
        // The channel id is printed on failure, since the loop runs over the whole cache.
        EXPECT_FALSE(channel.statusValid || channel.inConfiguration) << channel.id;
    }
    EXPECT_EQ(channels->GetMfdChannel(2)->get().description, "Bilge pump aft");
    EXPECT_TRUE(log.Contains("_ResetMfdCache", "DEBUG"));
}

TEST_F(MfdStatusProcessorsTest, ResetCacheWithABrokenFileStillClearsAndKeepsTheCacheUsable) {
    TempDirectory::Write(signalInfo, R"([{"signalId":2,"description":"Bilge pump"}])");
    channels->LoadSignalInfo(base::JsonReader(signalInfo));
    channels->GetMfdChannel(2)->get().Update(msg::kChannelKindPulse, {0x01}, 0x01);
    // Not valid JSON. The statuses must be cleared all the same, and the old description must
    // survive, because the failed load brings nothing to replace it with.
    TempDirectory::Write(signalInfo, "[{");
    auto envelope = Envelope(std::make_shared<msg::ResetCache>(), 0);

    MfdStatusCacheProcessor(channels, communicator, signalInfo).Execute(envelope);

    ASSERT_TRUE(std::dynamic_pointer_cast<msg::MfdStatusUpdateMessage>(envelope->message));
    EXPECT_FALSE(channels->GetMfdChannel(2)->get().statusValid);
    EXPECT_EQ(channels->GetMfdChannel(2)->get().description, "Bilge pump");
    EXPECT_EQ(log.Count("JsonReader: Error parsing file", "ERROR"), 1u);
}

// Walks one channel through being present, missing, reported again and missing again. The same
// processor has to serve the whole test, because it counts the failed checks from one timer
// message to the next, and that count decides which of them sends a request.
TEST_F(MfdStatusProcessorsTest, InSyncCheckAsksForAResyncEveryOtherCheckWhileChannelsAreMissing) {
    MfdStatusCacheProcessor processor(channels, communicator, signalInfo);
    MfdStatusUpdateProcessor updates(channels);
    auto tick = [&](uint8_t tag) {
        auto timer = std::make_shared<msg::TimerEventMessage>();
        timer->periodTag = tag;
        auto envelope = Envelope(timer, 0);
        processor.Execute(envelope);
        // The timer message has to come out as it went in, whether or not the check asked for a
        // re-sync.
        EXPECT_EQ(envelope->message, timer);
    };
    // Goes through the update processor rather than writing to the cache directly, so the channel
    // gets into the configuration the way a bus report puts it there.
    auto report = [&](uint16_t id) {
        auto update = std::make_shared<msg::MfdStatusUpdateMessage>();
        update->updates.push_back(BusEntry(id, msg::kChannelKindPulse, {0x01}));
        updates.Execute(Envelope(update, 3));
    };
    auto unavailable = [&]() { processor.Execute(Envelope(std::make_shared<msg::SetAllMFDChannelsUnavailable>(), 0)); };
    // Counts from the start of the test, so the expected numbers below only ever grow.
    auto resyncs = [&]() { return communicator->SentOfType<msg::RequestN2kSync>().size(); };

    report(5);
    tick(msg::TimerEventMessage::kEveryFifthSecond);
    // The other 499 channels have not reported either, but they are not in the configuration and
    // therefore do not count as missing.
    EXPECT_EQ(resyncs(), 0u);  // nothing missing

    // Channel 5 stays in the configuration but loses its current status, which is what the check
    // looks for.
    unavailable();
    // Other ticks change nothing.
    tick(msg::TimerEventMessage::kEverySecond);
    tick(msg::TimerEventMessage::kEveryMinute);
    EXPECT_EQ(resyncs(), 0u);

    // Checks 1 to 5 while channel 5 stays missing: a re-sync on the first, third and fifth.
    const std::vector<size_t> expected = {1, 1, 2, 2, 3};
    for (size_t check = 0; check < expected.size(); ++check) {
        tick(msg::TimerEventMessage::kEveryFifthSecond);
        EXPECT_EQ(resyncs(), expected[check]) << "check " << check + 1;
    }
    EXPECT_TRUE(log.Contains("Channel in config missing status update 5", "DEBUG"));
    EXPECT_EQ(log.Count("Channel in config missing status update. ReSync!", "DEBUG"), 3u);

    report(5);
    tick(msg::TimerEventMessage::kEveryFifthSecond);
    EXPECT_EQ(resyncs(), 3u);

    // The count started again: the next missing check asks at once.
    unavailable();
    tick(msg::TimerEventMessage::kEveryFifthSecond);
    EXPECT_EQ(resyncs(), 4u);
    // The total equals the number of re-sync requests, so nothing of another type was sent along
    // the way.
    EXPECT_EQ(communicator->sent.size(), 4u);
}

TEST_F(MfdStatusProcessorsTest, InSyncCheckWithoutCommunicatorSendsNothing) {
    // A weak pointer that was never assigned behaves like one whose object is gone.
    std::weak_ptr<core::ICoreCommunicator> gone;
    MfdStatusCacheProcessor processor(channels, gone, signalInfo);
    // Without a channel that is in the configuration and then marked unavailable, the check would
    // have nothing to report and the test would prove nothing about the communicator.
    channels->GetMfdChannel(5)->get().Update(msg::kChannelKindPulse, {0x01}, 0x01);
    channels->SetAllUnavailable();
    auto timer = std::make_shared<msg::TimerEventMessage>();
    timer->periodTag = msg::TimerEventMessage::kEveryFifthSecond;
    processor.Execute(Envelope(timer, 0));
    EXPECT_TRUE(log.Contains("Channel in config missing status update 5", "DEBUG"));
    // The missing channel is still logged, but the line that announces a request must not appear
    // when there is nobody to send it through.
    EXPECT_FALSE(log.Contains("ReSync!"));
}

// Through the core: the manager runs the real processors on the daemon's slips, the gateway hands the
// results to the adapters.
class MfdStatusRoutingTest : public MfdStatusProcessorsTest {
protected:
    // Wires the core for three adapters. The manager and the communicator come first, then the
    // three processors under their router ids, then the gateway that connects the adapters to the
    // manager. The processors share the fixture's cache, so a test can look at a channel after a
    // message has passed through.
    void SetUp() override {
        manager = std::make_shared<core::CoreMessageManager>();
        coreCommunicator = std::make_shared<core::CoreCommunicator>();
        coreCommunicator->SetCoreMessageManager(manager);
        manager->Init(nullptr, channels, coreCommunicator, nullptr, serviceProvider, {});
        const auto& router = manager->GetRouter();
        router->AddPath(core::processor_id::kRequest, std::make_shared<RequestProcessor>());
        router->AddPath(core::processor_id::kMfdStatusRequest, std::make_shared<MfdStatusRequestProcessor>(channels));
        router->AddPath(core::processor_id::kMfdStatusUpdate, std::make_shared<MfdStatusUpdateProcessor>(channels));
        gateway = std::make_shared<core::gateway::QelCoreGateway>();
        gateway->SetCoreMessageManager(manager);
        const auto reply = base::gateway::TypeNameOf<msg::MfdStatusUpdateReply>();
        const auto status = base::gateway::TypeNameOf<msg::MfdStatusUpdateMessage>();
        // Accepts no message types, so the bus side can send but is expected to receive nothing.
        // The element type is written out because an empty list gives nothing to deduce it from.
        bus = std::make_shared<FakeAdapter>(gateway, 3, std::initializer_list<base::gateway::TypeName>{}, journal);
        grpc = std::make_shared<FakeAdapter>(gateway, 0, std::initializer_list{reply, status}, journal);
        web = std::make_shared<FakeAdapter>(gateway, 5, std::initializer_list{reply, status}, journal);
        for (const auto& adapter : {bus, grpc, web}) {
            gateway->AddAdapter(adapter);
        }
        // The journal entries are checked for receiver, type and request id; this hook adds the
        // channel ids of each reply, which the test needs to check the order.
        web->onReceive = [this](msg::IQelCoreMessage& message) {
            if (auto* reply = dynamic_cast<msg::MfdStatusUpdateReply*>(&message)) {
                webReplies.push_back(Ids(reply->updates));
            }
        };
    }

    // The manager has to run first: it turns the queued messages into results, and only then does
    // the gateway have something to hand to the adapters. With the order reversed, the results
    // would wait for the next round.
    void Round() {
        manager->RunFifo();
        gateway->RunFifo();
    }

    // Shared by the three adapters, so its order shows who received what before whom.
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<core::CoreServiceProvider> serviceProvider = std::make_shared<core::CoreServiceProvider>();
    std::shared_ptr<core::CoreMessageManager> manager;
    std::shared_ptr<core::CoreCommunicator> coreCommunicator;
    std::shared_ptr<core::gateway::QelCoreGateway> gateway;
    std::shared_ptr<FakeAdapter> bus, grpc, web;
    std::vector<std::vector<uint16_t>> webReplies;
};

TEST_F(MfdStatusRoutingTest, StatusRequestIsAnsweredToTheAskingAdapterOnlyWithItsRequestId) {
    auto update = std::make_shared<msg::MfdStatusUpdateMessage>();
    update->updates.push_back(BusEntry(4, msg::kChannelKindPulse, {0x01}));
    // Sent before the request, so channel 4 is already in the cache when the request is answered.
    bus->SendToCore(update);
    auto request = std::make_shared<msg::MfdStatusUpdateRequest>();
    request->requestId = "web-client-2";
    request->channelIds = {4, 1, 4};
    web->SendToCore(request);
    Round();

    // The bus's status goes to both sides that accept it; the reply to the web side only.
    ASSERT_EQ(journal->size(), 3u);
    EXPECT_EQ((*journal)[0].who, "adapter 0");
    EXPECT_EQ((*journal)[1].who, "adapter 5");
    EXPECT_EQ((*journal)[2].who, "adapter 5");
    EXPECT_EQ((*journal)[2].type, base::gateway::TypeNameOf<msg::MfdStatusUpdateReply>());
    // The request processor leaves this id empty, as an earlier test shows, so it must have been
    // filled in on the way out.
    EXPECT_EQ((*journal)[2].requestId, "web-client-2");
    ASSERT_EQ(webReplies.size(), 1u);
    EXPECT_EQ(webReplies[0], (std::vector<uint16_t>{4, 1, 4}));
    EXPECT_TRUE(channels->GetMfdChannel(4)->get().statusValid);
}

}  // namespace
}  // namespace qel::test
