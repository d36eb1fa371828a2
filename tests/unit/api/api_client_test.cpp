// The public API's client record: notification filtering and queueing, stream registration and
// replacement, keep-alive and acknowledgement ages, waiting calls, the request-rate window, and the
// end point's clean-up of idle clients.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/api/api_client.h"
#include "core/api/call_failure_status.h"
#include "core/api/i_call_data.h"
#include "qel-api.pb.h"
#include "support/fake_call_data.h"
#include "support/fake_system_time.h"
#include "support/log_capture.h"
#include "support/test_api_end_point.h"

namespace qel::test {
namespace {

namespace api = core::api;
namespace v1 = protocol::qel::api::v1;
using namespace std::chrono_literals;

// Feeds protobuf notifications to client records that run on a fake clock with fake call data, so
// ages and stream endings are exact. A notification is packed twice, into a MessageWrapper and
// that into an Any, because the client's queue hands out Any messages holding a wrapper. Tests
// queue messages, then pop the queue or read the fake stream's wakeUps and finishes. The end point
// tests reach their clients through GetApiClient and call the clean-up and keep-alive passes by
// hand after moving the clock. The remaining tests cover the request-rate window, the id counters
// and the texts of the failure statuses.
google::protobuf::Any Wrapped(const google::protobuf::Message& inner) {
    v1::MessageWrapper wrapper;
    // The wrapper's message type field is left unset, so the filter cases built with this helper
    // rest on the type of the packed payload and not on that field.
    wrapper.mutable_message()->PackFrom(inner);
    google::protobuf::Any any;
    any.PackFrom(wrapper);
    return any;
}

// Fits any update message with a channel identifier field; the cases differ just in message type
// and channel.
template <typename TUpdate>
google::protobuf::Any ChannelUpdate(uint32_t channel) {
    // Both packings serialize the update, so the local may go out of scope once Wrapped returns.
    TUpdate update;
    update.set_channelidentifier(channel);
    return Wrapped(update);
}

// Gives each test a fresh client without a stream; a test that needs one passes _stream to
// SetNotificationStream itself.
class ApiClientTest : public ::testing::Test {
protected:
    // Must stay declared before _client, which is built from it: members are initialised in
    // declaration order, and the client would otherwise get an unset pointer.
    std::shared_ptr<FakeSystemTime> _time = std::make_shared<FakeSystemTime>();
    api::ApiClient _client{_time, "ipv4:10.0.0.2:4000"};
    // The client does not keep its stream alive, so resetting this pointer is how two tests below
    // make a stream expire.
    std::shared_ptr<FakeCallData> _stream = std::make_shared<FakeCallData>("42");
};

// Channel updates pass by channel number, settings and alerts by subscription type, and a
// keep-alive passes with neither. A message that is queued also wakes the stream exactly once; a
// refused one does not wake it.
TEST_F(ApiClientTest, NotificationsAreQueuedAsTheSubscriptionsAllow) {
    struct Case {
        const char* name;
        google::protobuf::Any message;
        bool queued;
    };
    // The stream has to come before the subscriptions, because setting a stream drops those made
    // earlier.
    _client.SetNotificationStream(_stream);
    _client.AddChannelSubscription(7);
    _client.AddSubscriptionType(v1::SUBSCRIPTION_TYPE_SETTINGS);
    const Case cases[] = {
        {"pulse, subscribed channel", ChannelUpdate<v1::ChannelStatusUpdatePulse>(7), true},
        {"pulse, other channel", ChannelUpdate<v1::ChannelStatusUpdatePulse>(8), false},
        {"momentary, subscribed channel", ChannelUpdate<v1::ChannelStatusUpdateMomentary>(7), true},
        {"dimmer, other channel", ChannelUpdate<v1::ChannelStatusUpdateDimmer>(9), false},
        {"signal value, subscribed channel", ChannelUpdate<v1::ChannelStatusUpdateSignalValue>(7), true},
        {"settings, type subscribed", Wrapped(v1::Settings()), true},
        {"alert, type not subscribed", Wrapped(v1::AlertStatus()), false},
        {"keep-alive, never filtered", Wrapped(v1::KeepAlive()), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake counts wake-ups over the whole test, so each case compares against the count
        // just before its own message.
        const int wakeUpsBefore = _stream->wakeUps;
        _client.QueueMessage(c.message);
        EXPECT_EQ(_client.IsQueueEmpty(), !c.queued);
        EXPECT_EQ(_stream->wakeUps - wakeUpsBefore, c.queued ? 1 : 0);
        // Popping also empties the queue for the next case; a message left here would make a
        // refused one look queued.
        if (!_client.IsQueueEmpty()) {
            EXPECT_EQ(_client.GetQueueFrontAndPop().SerializeAsString(), c.message.SerializeAsString());
        }
    }
}

// A subscription to the channel type does not let a pulse for channel 7 through, since channel
// updates need the channel itself subscribed. The alert passes once its own type is added.
TEST_F(ApiClientTest, ChannelUpdatesIgnoreSubscriptionTypesAndAlertsNeedTheirType) {
    _client.SetNotificationStream(_stream);
    _client.AddSubscriptionType(v1::SUBSCRIPTION_TYPE_MFD_CHANNEL);
    _client.QueueMessage(ChannelUpdate<v1::ChannelStatusUpdatePulse>(7));
    EXPECT_TRUE(_client.IsQueueEmpty());
    _client.AddSubscriptionType(v1::SUBSCRIPTION_TYPE_ALERTS);
    _client.QueueMessage(Wrapped(v1::AlertStatus()));
    EXPECT_FALSE(_client.IsQueueEmpty());
}

// Covers both ways to have no live stream: none was ever set, and one was set but its call data is
// gone. Neither message may wait in the queue for a later stream.
TEST_F(ApiClientTest, NotificationWithoutALiveStreamIsDropped) {
    LogCapture logs;
    _client.QueueMessage(Wrapped(v1::KeepAlive()));
    _client.SetNotificationStream(_stream);
    _stream.reset();
    _client.QueueMessage(Wrapped(v1::KeepAlive()));
    EXPECT_TRUE(_client.IsQueueEmpty());
    // One line for each of the two ways; setting a stream in between is what lets the second be
    // logged again.
    EXPECT_EQ(logs.Count("Call data stream is expired"), 2u);
}

// The log line marks the change to having no stream, not each lost message: 50 notifications give
// 1 line, and 50 more after a stream expired bring the total to 2.
TEST_F(ApiClientTest, ClientWithoutStreamSaysSoOnceNotForEveryNotification) {
    LogCapture logs;
    for (int i = 0; i < 50; ++i) {
        _client.QueueMessage(Wrapped(v1::KeepAlive()));
    }
    EXPECT_EQ(logs.Count("Call data stream is expired"), 1u);
    // A stream that came and went: said once more.
    _client.SetNotificationStream(_stream);
    _stream.reset();
    for (int i = 0; i < 50; ++i) {
        _client.QueueMessage(Wrapped(v1::KeepAlive()));
    }
    EXPECT_EQ(logs.Count("Call data stream is expired"), 2u);
    EXPECT_TRUE(_client.IsQueueEmpty());
}

TEST_F(ApiClientTest, NewStreamEndsThePreviousOneAndRestartsTheAcknowledgementAge) {
    _client.SetNotificationStream(_stream);
    _client.AddChannelSubscription(7);
    // Without a restart by the second stream, the acknowledgement time would now be 8 s old
    // instead of equal to the clock.
    _time->Advance(8s);

    auto second = std::make_shared<FakeCallData>("43");
    _client.SetNotificationStream(second);
    // ASSERT and not EXPECT, because the next lines index the first finish.
    ASSERT_EQ(_stream->finishes.size(), 1u);
    EXPECT_EQ(_stream->finishes[0].error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(_stream->finishes[0].error_message(), "Stream was cancelled because another stream was opened.");
    EXPECT_EQ(_client.GetLastAckTime(), _time->Now());
    // The subscriptions belonged to the first stream.
    _client.QueueMessage(ChannelUpdate<v1::ChannelStatusUpdatePulse>(7));
    EXPECT_TRUE(_client.IsQueueEmpty());

    // Streams are looked up by call id. The first call data is still alive in the fixture, so an
    // empty result for 42 means the client let go of it, not that it expired.
    EXPECT_TRUE(_client.GetStreamCallData("43").lock());
    EXPECT_FALSE(_client.GetStreamCallData("42").lock());
}

// What waited for a stream (its channels, a keep-alive) never reaches the stream that follows it,
// whether that one replaced it or came after it ended.
TEST_F(ApiClientTest, ANewStreamStartsWithAnEmptyQueue) {
    struct Case {
        const char* name;
        bool endedFirst;  // the first stream ended before the second came, or was replaced by it
    };
    for (const Case& c : {Case{"replaced", false}, Case{"ended", true}}) {
        SCOPED_TRACE(c.name);
        // A client of its own per case, so that nothing queued or subscribed in the first case can
        // reach the second.
        api::ApiClient client{_time, "ipv4:10.0.0.3:4000"};
        auto first = std::make_shared<FakeCallData>("42");
        client.SetNotificationStream(first);
        client.AddChannelSubscription(7);
        client.QueueMessage(ChannelUpdate<v1::ChannelStatusUpdatePulse>(7));
        client.QueueMessage(Wrapped(v1::KeepAlive()));
        // Messages come out in the order they went in: the pulse is taken here and the keep-alive
        // is what stays behind.
        ASSERT_EQ(client.GetQueueFrontAndPop().SerializeAsString(),
                  ChannelUpdate<v1::ChannelStatusUpdatePulse>(7).SerializeAsString());
        ASSERT_FALSE(client.IsQueueEmpty()) << "the keep-alive still waits for the first stream";
        if (c.endedFirst) {
            client.NotificationStreamFinished(first);
        }
        auto second = std::make_shared<FakeCallData>("43");
        client.SetNotificationStream(second);
        EXPECT_TRUE(client.IsQueueEmpty());
        // The subscription to channel 7 ended with the first stream, so the new one needs its own
        // before an update can be queued.
        client.AddChannelSubscription(8);
        client.QueueMessage(ChannelUpdate<v1::ChannelStatusUpdatePulse>(8));
        EXPECT_EQ(client.GetQueueFrontAndPop().SerializeAsString(),
                  ChannelUpdate<v1::ChannelStatusUpdatePulse>(8).SerializeAsString())
            << "the new stream's own messages come first";
        EXPECT_TRUE(client.IsQueueEmpty());
    }
}

// The end of a replaced stream may be reported after its successor is in place. The client
// therefore compares the finished call with its current one; clearing unconditionally would cut
// off the second stream.
TEST_F(ApiClientTest, FinishedStreamIsForgottenOnlyWhenItIsTheCurrentOne) {
    auto second = std::make_shared<FakeCallData>("43");
    _client.SetNotificationStream(_stream);
    _client.SetNotificationStream(second);
    _client.AddChannelSubscription(7);

    // The replaced stream's end leaves the current stream and its subscriptions alone.
    _client.NotificationStreamFinished(_stream);
    EXPECT_TRUE(_client.GetStreamCallData("43").lock());
    // Being queued proves two things at once: the stream is still current and the subscription to
    // channel 7 survived.
    _client.QueueMessage(ChannelUpdate<v1::ChannelStatusUpdatePulse>(7));
    EXPECT_FALSE(_client.IsQueueEmpty());

    _client.NotificationStreamFinished(second);
    EXPECT_FALSE(_client.GetStreamCallData("43").lock());
}

TEST_F(ApiClientTest, KeepAliveCheckAtItsThresholds) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds ackAge;
        std::chrono::nanoseconds keepAliveAge;
        bool ended;
        bool keepAliveQueued;
    };
    // Both limits are inclusive: a keep-alive aged exactly 5 s brings a new one and an
    // acknowledgement aged exactly 11 s ends the stream, while 1 ms less does neither.
    const Case cases[] = {
        {"young", 1s, 1s, false, false},
        {"keep-alive just under 5 s", 1s, 4999ms, false, false},
        {"keep-alive at 5 s", 1s, 5s, false, true},
        {"acknowledgement just under 11 s", 10999ms, 1s, false, false},
        {"acknowledgement at 11 s", 11s, 1s, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto time = std::make_shared<FakeSystemTime>();
        api::ApiClient client(time, "peer");
        auto stream = std::make_shared<FakeCallData>("42");
        client.SetNotificationStream(stream);
        // Setting the stream has just restarted the acknowledgement age, so that age counts from
        // this moment.
        const auto start = time->Now();
        // The keep-alive time moves with the acknowledgement so each age is set on its own.
        time->SetNow(start + c.ackAge - c.keepAliveAge);
        // Stamps the fake clock's present time. For the case at 5 s the clock stands at start - 4
        // s here and is then set to start + 1 s, which gives an acknowledgement age of 1 s and a
        // keep-alive age of 5 s.
        client.SetLastKeepAliveTime();
        time->SetNow(start + c.ackAge);

        client.CheckKeepAlive();
        EXPECT_EQ(stream->finishes.size(), c.ended ? 1u : 0u);
        if (c.ended) {
            EXPECT_EQ(stream->finishes[0].error_message(), "Keep alive ACK not received for 10 seconds.");
            // The test still holds the stream, so the empty lookup shows that the check itself
            // made the client forget it.
            EXPECT_FALSE(client.GetStreamCallData("42").lock());
        }
        EXPECT_EQ(!client.IsQueueEmpty(), c.keepAliveQueued);
        if (c.keepAliveQueued) {
            v1::MessageWrapper wrapper;
            ASSERT_TRUE(client.GetQueueFrontAndPop().UnpackTo(&wrapper));
            EXPECT_EQ(wrapper.messagetype(), v1::MESSAGE_TYPE_KEEP_ALIVE);
            EXPECT_TRUE(wrapper.message().Is<v1::KeepAlive>());
            // Queueing a keep-alive restamps its time, so the next check does not queue another
            // straight away.
            EXPECT_EQ(client.GetLastKeepAliveTime(), time->Now());
        }
    }
}

// An empty queue yields a default message of zero bytes, so a caller that must tell the two apart
// asks IsQueueEmpty first.
TEST_F(ApiClientTest, TakingFromAnEmptyQueueGivesAnEmptyMessage) {
    EXPECT_EQ(_client.GetQueueFrontAndPop().ByteSizeLong(), 0u);
    EXPECT_TRUE(_client.IsQueueEmpty());
}

// A minute is past both the 5 s and the 11 s limit, yet without a stream nothing is queued and the
// keep-alive time is not restamped.
TEST_F(ApiClientTest, KeepAliveCheckWithoutAStreamDoesNothing) {
    _time->Advance(60s);
    _client.CheckKeepAlive();
    EXPECT_TRUE(_client.IsQueueEmpty());
    EXPECT_NE(_client.GetLastKeepAliveTime(), _time->Now());
}

// Taking a waiting call removes it, so a second take with the same id finds nothing and one call
// cannot be answered twice.
TEST_F(ApiClientTest, WaitingCallIsHandedOutOnce) {
    auto waiting = std::make_shared<FakeCallData>("44");
    EXPECT_EQ(_client.AddWaitingCallData(waiting), "44");
    EXPECT_EQ(_client.TakeWaitingCallData("44").lock(), waiting);
    EXPECT_FALSE(_client.TakeWaitingCallData("44").lock());

    // The temporary shared pointer dies at the end of this statement, so the weak one has already
    // expired. Adding it gives an empty id and registers nothing.
    std::weak_ptr<api::ICallData> gone = std::make_shared<FakeCallData>("45");
    EXPECT_EQ(_client.AddWaitingCallData(gone), "");
    EXPECT_FALSE(_client.TakeWaitingCallData("45").lock());
}

// The limiter weighs the previous second by the part of it that the sliding window still covers
// and adds the current second's count. Each step lists how many requests are made and how many of
// them pass.
TEST(RequestRateLimitTest, SlidingWindowOfOneSecond) {
    struct Step {
        std::chrono::milliseconds at;  // since a whole second
        int requests;
        int allowed;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"ten a second pass, the eleventh not", {{0ms, 11, 10}}},
        // Previous window 10, half of the current one left: weight 5, so 5 more pass.
        {"previous second weighs with what is left of the current", {{0ms, 10, 10}, {1500ms, 6, 5}}},
        {"after two idle seconds the window starts afresh", {{0ms, 10, 10}, {2000ms, 10, 10}}},
        {"refused requests count too", {{0ms, 15, 10}, {1900ms, 10, 9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One full hour lies on a whole second, so a step's offset is also its place within a
        // window: 1500 ms is exactly halfway through the second one.
        auto time = std::make_shared<FakeSystemTime>(FakeSystemTime::TimePoint(std::chrono::hours(1)));
        const auto start = time->Now();
        api::RequestRateLimit limit(time, 10);
        for (const Step& step : c.steps) {
            // Offsets count from the start of the case, not from the step before.
            time->SetNow(start + step.at);
            int allowed = 0;
            for (int i = 0; i < step.requests; ++i) {
                allowed += limit.IsRequestAllowed() ? 1 : 0;
            }
            EXPECT_EQ(allowed, step.allowed) << "at " << step.at.count() << " ms";
        }
    }
}

// An end point on a fake clock, with no server: its clients, their clean-up and keep-alive checks.
class ApiEndPointClientsTest : public ::testing::Test {
protected:
    // The body runs before the members are destroyed, so the end point still exists while the
    // loop's handles are closed.
    ~ApiEndPointClientsTest() override { loop->CloseAll(); }

    std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::Create();
    std::shared_ptr<FakeSystemTime> time = std::make_shared<FakeSystemTime>();
    // Declared last because the initialiser uses loop and time; the fake clock is set before any
    // client can be made.
    std::shared_ptr<TestApiEndPoint> endPoint = [this] {
        auto made = std::make_shared<TestApiEndPoint>(loop);
        made->SetTimeProvider(time);
        return made;
    }();
};

TEST_F(ApiEndPointClientsTest, ClientsArePerPeerAndRemovedAfterTwentyIdleSeconds) {
    auto first = endPoint->GetApiClient("ipv4:10.0.0.2:4000").lock();
    EXPECT_EQ(endPoint->GetApiClient("ipv4:10.0.0.2:4000").lock(), first);
    auto other = endPoint->GetApiClient("ipv4:10.0.0.2:4001").lock();
    EXPECT_NE(other, first);
    EXPECT_EQ(other->GetPeer(), "ipv4:10.0.0.2:4001");
    first->SetClientKey("key");
    EXPECT_EQ(other->GetClientKey(), "");

    time->Advance(10s);
    // Restarts the idle time of this client alone, so the two are 10 s apart when the clean-up
    // runs.
    other->Touch();
    time->Advance(10999ms);  // first idle 20.999 s
    endPoint->RunApiClientCleanUp();
    EXPECT_EQ(endPoint->ApiClientCount(), 2u);
    time->Advance(1ms);  // first idle 21 s
    endPoint->RunApiClientCleanUp();
    EXPECT_EQ(endPoint->ApiClientCount(), 1u);

    // The peer's next call gets a new, empty client.
    auto again = endPoint->GetApiClient("ipv4:10.0.0.2:4000").lock();
    // The old record is still held by first, so its address cannot have been reused and the
    // comparison really tells two records apart.
    EXPECT_NE(again, first);
    EXPECT_EQ(again->GetClientKey(), "");

    // The daemon standing still is not the clients' idleness: the clean-up that runs a minute late
    // (before the calls that waited meanwhile are handled) counts one period of it.
    time->Advance(60s);
    endPoint->RunApiClientCleanUp();
    // Both stay: the new client, and the other one, which was idle for 11 s before the stall.
    // Counting the full 60 s would have removed them.
    EXPECT_EQ(endPoint->ApiClientCount(), 2u);
}

// After the daemon stood still, the calls that waited are handled before the late check leaves the
// stall out of the clients' silences; their rate must not see that clock step back.
TEST_F(ApiEndPointClientsTest, RequestRateIsNotHeldUpByAStall) {
    auto client = endPoint->GetApiClient("ipv4:10.0.0.2:4000").lock();
    endPoint->CheckKeepAlives();
    time->Advance(30s);
    // Uses up the whole rate at the moment after the stall, before the late check has run.
    for (uint32_t i = 0; i < api::ApiClient::kRequestLimit; ++i) {
        EXPECT_TRUE(client->IsRequestAllowed());
    }
    endPoint->CheckKeepAlives();  // the late check
    // Moves on in single seconds with a check after each, so these are not a second stall. A
    // limiter whose clock had gone back 30 s at the late check would still be 28 s short of its
    // last window after this.
    for (int second = 1; second <= 2; ++second) {
        time->Advance(1s);
        endPoint->CheckKeepAlives();
    }
    // Two seconds on, a new window: the full rate again.
    for (uint32_t i = 0; i < api::ApiClient::kRequestLimit; ++i) {
        EXPECT_TRUE(client->IsRequestAllowed()) << "request " << i;
    }
}

TEST_F(ApiEndPointClientsTest, ClientWithAnOpenStreamStaysHoweverLongItsReaderTakes) {
    // A slow reader's stream: no write finished and no call for a minute. Removed, its client would
    // leave the stream to a new record of the peer that never queues for it: silent for good.
    auto client = endPoint->GetApiClient("ipv4:10.0.0.2:4000").lock();
    auto stream = std::make_shared<FakeCallData>("42");
    client->SetNotificationStream(stream);
    time->Advance(60s);
    endPoint->RunApiClientCleanUp();
    // GetApiClient makes a new record for a peer it does not know, so getting the same pointer
    // back shows that the clean-up kept this one.
    EXPECT_EQ(endPoint->GetApiClient("ipv4:10.0.0.2:4000").lock(), client);
    EXPECT_EQ(client->GetStreamCallData("42").lock(), stream);
    // Once its stream has ended, the idle client goes.
    client->NotificationStreamFinished(stream);
    time->Advance(21s);
    endPoint->RunApiClientCleanUp();
    EXPECT_EQ(endPoint->ApiClientCount(), 0u);
}

// The two counters are separate: taking two tag ids does not move the first call id, which is text
// and not a number.
TEST(ApiEndPointIdsTest, CallIdsStartAtFortyTwoAndTagIdsAtOne) {
    auto loop = base::uv::Loop::Create();
    auto endPoint = std::make_shared<TestApiEndPoint>(loop);
    EXPECT_EQ(endPoint->NextTagId(), 1u);
    EXPECT_EQ(endPoint->NextTagId(), 2u);
    EXPECT_EQ(endPoint->NextCallId(), "42");
    EXPECT_EQ(endPoint->NextCallId(), "43");
    loop->CloseAll();
}

// The end point searches its clients by call id, whichever peer the call belongs to. Finding a
// stream leaves it registered, but finding a waiting call takes it out, so a second lookup of 51
// is empty.
TEST(ApiEndPointIdsTest, CallDataIsFoundAsStreamOrAsWaitingCall) {
    auto loop = base::uv::Loop::Create();
    auto endPoint = std::make_shared<TestApiEndPoint>(loop);
    auto stream = std::make_shared<FakeCallData>("50");
    auto waiting = std::make_shared<FakeCallData>("51");
    endPoint->GetApiClient("a").lock()->SetNotificationStream(stream);
    endPoint->GetApiClient("b").lock()->AddWaitingCallData(waiting);

    EXPECT_EQ(endPoint->GetCallData("50").lock(), stream);
    EXPECT_EQ(endPoint->GetCallData("50").lock(), stream) << "a stream stays registered";
    EXPECT_EQ(endPoint->GetCallData("51").lock(), waiting);
    EXPECT_FALSE(endPoint->GetCallData("51").lock());
    EXPECT_FALSE(endPoint->GetCallData("52").lock());
    loop->CloseAll();
}

// Compares whole texts, including the blank at the end of the checksum message, which the status
// keeps until ForTheWire removes it.
TEST(CallFailureStatusTest, EachStatusHasItsCodeAndExactTextWithoutDetails) {
    struct Case {
        grpc::Status status;
        grpc::StatusCode code;
        const char* message;
    };
    const Case cases[] = {
        {api::MakeChecksumMismatchStatus(), grpc::StatusCode::UNAVAILABLE,
         "System checksum mismatch. System master checksum does not match Api master checksum. Ether System master "
         "is not yet available or configuration is faulty. "},
        {api::MakeDeadlineTooBigStatus(), grpc::StatusCode::CANCELLED, "Deadline is too big. Allowed is max 5000ms"},
        {api::MakeTooManyRequestsStatus(), grpc::StatusCode::CANCELLED, "Too many requests per second."},
        {api::MakeConfigurationReloadedStatus(), grpc::StatusCode::CANCELLED,
         "Master not available or api configuration was reloaded."},
        {api::MakeStreamReplacedStatus(), grpc::StatusCode::CANCELLED,
         "Stream was cancelled because another stream was opened."},
        {api::MakeKeepAliveLapsedStatus(), grpc::StatusCode::CANCELLED, "Keep alive ACK not received for 10 seconds."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.status.error_code(), c.code);
        EXPECT_EQ(c.status.error_message(), c.message);
        EXPECT_TRUE(c.status.error_details().empty());
    }
}

TEST(CallFailureStatusTest, StatusOnTheWireEndsWithoutWhiteSpaceAndKeepsCodeAndDetails) {
    // White space goes from the end alone: leading and inner blanks stay, and a text of nothing
    // but white space becomes empty.
    const struct {
        std::string text;
        std::string wire;
    } cases[] = {
        {api::MakeChecksumMismatchStatus().error_message(),
         "System checksum mismatch. System master checksum does not match Api master checksum. Ether System master "
         "is not yet available or configuration is faulty."},
        {"ends in blanks, a tab and a line break \t\r\n", "ends in blanks, a tab and a line break"},
        {"  inner  blanks stay", "  inner  blanks stay"},
        {" \t ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Code and details are both set to something other than their defaults, so losing either
        // in the copy would show.
        const grpc::Status wire = api::ForTheWire(grpc::Status(grpc::StatusCode::UNAVAILABLE, c.text, "details"));
        EXPECT_EQ(wire.error_message(), c.wire);
        EXPECT_EQ(wire.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(wire.error_details(), "details");
    }
}

}  // namespace
}  // namespace qel::test
