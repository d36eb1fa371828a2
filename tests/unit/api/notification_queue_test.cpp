// What waits for a gRPC client's stream: states of one item replacing each other once the reader is
// behind, one keep-alive waiting at most, the bounds of one client and of all clients of an end point
// (the stream ends with RESOURCE_EXHAUSTED), and every message in order for a reader that keeps up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/api/api_client.h"
#include "core/api/grpc/internal/internal_api_client.h"
#include "core/api/notification_queue.h"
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

google::protobuf::Any QueueTestWrapped(const google::protobuf::Message& inner) {
    v1::MessageWrapper wrapper;
    wrapper.mutable_message()->PackFrom(inner);
    google::protobuf::Any any;
    any.PackFrom(wrapper);
    return any;
}

google::protobuf::Any Dimmer(uint32_t channel, uint32_t value) {
    v1::ChannelStatusUpdateDimmer update;
    update.set_channelidentifier(channel);
    update.set_value(value);
    return QueueTestWrapped(update);
}

google::protobuf::Any Pulse(uint32_t channel, bool on) {
    v1::ChannelStatusUpdatePulse update;
    update.set_channelidentifier(channel);
    update.mutable_status()->set_on(on);
    return QueueTestWrapped(update);
}

google::protobuf::Any Alert(uint32_t id, v1::AlertState state) {
    v1::AlertStatus alert;
    alert.set_alertid(id);
    alert.set_alertstate(state);
    return QueueTestWrapped(alert);
}

google::protobuf::Any SettingsIn(const std::string& language) {
    v1::Settings settings;
    settings.mutable_language()->mutable_currentsetting()->set_symbol(language);
    return QueueTestWrapped(settings);
}

// A readable form of a queued notification: "dimmer 12=40", "pulse 10=on", "alert 3=ALERT_STATE_ACTIVE",
// "settings de", "keep-alive", or "other".
std::string Describe(const google::protobuf::Any& message) {
    v1::MessageWrapper wrapper;
    message.UnpackTo(&wrapper);
    const auto& inner = wrapper.message();
    v1::ChannelStatusUpdateDimmer dimmer;
    v1::ChannelStatusUpdatePulse pulse;
    v1::AlertStatus alert;
    v1::Settings settings;
    if (inner.UnpackTo(&dimmer) && inner.Is<v1::ChannelStatusUpdateDimmer>()) {
        return "dimmer " + std::to_string(dimmer.channelidentifier()) + "=" + std::to_string(dimmer.value());
    }
    if (inner.Is<v1::ChannelStatusUpdatePulse>() && inner.UnpackTo(&pulse)) {
        return "pulse " + std::to_string(pulse.channelidentifier()) + (pulse.status().on() ? "=on" : "=off");
    }
    if (inner.Is<v1::AlertStatus>() && inner.UnpackTo(&alert)) {
        return "alert " + std::to_string(alert.alertid()) + "=" + v1::AlertState_Name(alert.alertstate());
    }
    if (inner.Is<v1::Settings>() && inner.UnpackTo(&settings)) {
        return "settings " + settings.language().currentsetting().symbol();
    }
    if (inner.Is<v1::KeepAlive>()) {
        return "keep-alive";
    }
    return "other";
}

std::vector<std::string> Drain(api::IApiClient& client) {
    std::vector<std::string> out;
    while (!client.IsQueueEmpty()) {
        out.push_back(Describe(client.GetQueueFrontAndPop()));
    }
    return out;
}

class NotificationQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        _client.SetNotificationStream(_stream);
        for (uint32_t channel : {10, 11, 12}) {
            _client.AddChannelSubscription(channel);
        }
        _client.AddSubscriptionType(v1::SUBSCRIPTION_TYPE_SETTINGS);
        _client.AddSubscriptionType(v1::SUBSCRIPTION_TYPE_ALERTS);
    }

    std::shared_ptr<FakeSystemTime> _time = std::make_shared<FakeSystemTime>();
    api::ApiClient _client{_time, "ipv4:10.0.0.2:4000"};
    std::shared_ptr<FakeCallData> _stream = std::make_shared<FakeCallData>("42");
};

TEST(NotificationQueueKeepingUpTest, ReaderThatKeepsUpGetsEveryChangeInOrder) {
    // A minute of the bridge reporting three channels ten times a second, and a reader that reads
    // every 100 ms. Nothing it reads waited 5 s: nothing is replaced, lost or reordered.
    struct Case {
        const char* name;
        // Whether the reader reads after the given report, and how many of the newest messages it
        // leaves waiting when it does.
        std::function<bool(int)> reads;
        size_t leaves;
    };
    const Case cases[] = {
        // Now and then only after two reports, as when the core hands over two reports in one pass.
        {"empties its queue", [](int report) { return report % 7 != 3; }, 0},
        // A slow box: the queue is never empty, but nothing waits long.
        {"never quite empties its queue", [](int) { return true; }, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto time = std::make_shared<FakeSystemTime>();
        api::ApiClient client(time, "ipv4:10.0.0.2:4000");
        auto stream = std::make_shared<FakeCallData>("42");
        client.SetNotificationStream(stream);
        for (uint32_t channel : {10, 11, 12}) {
            client.AddChannelSubscription(channel);
        }
        std::vector<std::string> sent;
        std::vector<std::string> read;
        for (int report = 0; report < 600; ++report) {
            for (uint32_t channel : {10u, 12u}) {
                const uint32_t value = static_cast<uint32_t>(report) * 10 + channel;
                client.QueueMessage(Dimmer(channel, value));
                sent.push_back("dimmer " + std::to_string(channel) + "=" + std::to_string(value));
            }
            client.QueueMessage(Pulse(11, report % 2 == 0));
            sent.push_back(report % 2 == 0 ? "pulse 11=on" : "pulse 11=off");
            time->Advance(100ms);
            if (c.reads(report)) {
                const size_t waiting = sent.size() - read.size();
                for (size_t i = c.leaves; i < waiting; ++i) {
                    read.push_back(Describe(client.GetQueueFrontAndPop()));
                }
            }
        }
        for (const std::string& item : Drain(client)) {
            read.push_back(item);
        }
        EXPECT_EQ(read, sent);
    }
}

TEST_F(NotificationQueueTest, BehindReaderGetsTheLatestStateOfEachItemInItsPlace) {
    // Queued before the queue is behind: every state waits, in order.
    _client.QueueMessage(Dimmer(12, 100));
    _client.QueueMessage(Pulse(10, true));
    _client.QueueMessage(Dimmer(12, 110));
    _client.QueueMessage(Alert(3, v1::ALERT_STATE_ACTIVE));
    _client.QueueMessage(SettingsIn("en"));
    _time->Advance(api::NotificationQueue::kBehindAfter - 1ms);
    _client.QueueMessage(Pulse(10, false));
    // Behind from here: a state replaces every waiting state of its item, where the oldest waits.
    _time->Advance(1ms);
    _client.QueueMessage(Dimmer(12, 120));
    _client.QueueMessage(Alert(3, v1::ALERT_STATE_SILENCED));
    _client.QueueMessage(Alert(4, v1::ALERT_STATE_ACTIVE));
    _client.QueueMessage(SettingsIn("de"));
    // A channel is one item whatever its update's type.
    _client.QueueMessage(Dimmer(10, 5));
    EXPECT_EQ(Describe(_client.GetQueueFrontAndPop()), "dimmer 12=120");
    // Still behind, though what waits now is young: the reader has not caught up yet. An item that
    // no longer waits goes to the back.
    _client.QueueMessage(Dimmer(12, 130));
    _client.QueueMessage(Dimmer(12, 140));
    EXPECT_EQ(Drain(_client), (std::vector<std::string>{"dimmer 10=5", "alert 3=ALERT_STATE_SILENCED", "settings de",
                                                        "alert 4=ALERT_STATE_ACTIVE", "dimmer 12=140"}));
    // It emptied its queue: every state waits again.
    _client.QueueMessage(Dimmer(12, 150));
    _client.QueueMessage(Dimmer(12, 160));
    EXPECT_EQ(Drain(_client), (std::vector<std::string>{"dimmer 12=150", "dimmer 12=160"}));
}

TEST_F(NotificationQueueTest, BehindReaderThatTakesOneMessageAReportGetsEveryItemInTurn) {
    // A reader whose stream writes one message while the bridge reports all three channels again
    // (a busy box whose loop takes each report in one pass): once it is behind, each channel still
    // comes every third message with its latest state.
    std::vector<std::string> read;
    for (int report = 0; report < 100; ++report) {
        for (uint32_t channel : {10u, 11u, 12u}) {
            _client.QueueMessage(Dimmer(channel, static_cast<uint32_t>(report)));
        }
        _time->Advance(100ms);
        read.push_back(Describe(_client.GetQueueFrontAndPop()));
    }
    // Behind from about the 75th report, when the oldest message had waited 5 s.
    const std::vector<std::string> last(read.end() - 6, read.end());
    EXPECT_EQ(last, (std::vector<std::string>{"dimmer 11=94", "dimmer 12=95", "dimmer 10=96", "dimmer 11=97",
                                              "dimmer 12=98", "dimmer 10=99"}));
}

TEST(NotificationQueueNeverReadTest, HoldsOneStatePerItemAndOneKeepAlive) {
    // The stream's first write never finishes, so nothing is ever taken from its queue: ten minutes
    // of three channels reported ten times a second, keep-alives every five seconds, each
    // acknowledged blindly.
    auto time = std::make_shared<FakeSystemTime>();
    auto queues = std::make_shared<api::NotificationQueues>("test API");
    api::ApiClient client(time, "ipv4:10.0.0.2:4000", queues);
    auto stream = std::make_shared<FakeCallData>("42");
    client.SetNotificationStream(stream);
    for (uint32_t channel : {10, 11, 12}) {
        client.AddChannelSubscription(channel);
    }
    size_t settled = 0;
    size_t largest = 0;
    for (int report = 0; report < 6000; ++report) {
        // Values of one size, so that every state of a channel costs the same.
        for (uint32_t channel : {10u, 11u, 12u}) {
            client.QueueMessage(Dimmer(channel, 1000 + static_cast<uint32_t>(report % 100)));
        }
        if (report % 10 == 0) {
            client.CheckKeepAlive();
            client.SetLastAckTime();
        }
        time->Advance(100ms);
        // Behind after 5 s; by 6 s every channel has changed since.
        if (report == 60) {
            settled = queues->Bytes();
        }
        if (report > 60) {
            largest = std::max(largest, queues->Bytes());
        }
    }
    EXPECT_EQ(largest, settled);
    EXPECT_TRUE(stream->finishes.empty());
    // Each channel's latest state keeps the place of the first that waited; the keep-alive came after.
    EXPECT_EQ(Drain(client),
              (std::vector<std::string>{"dimmer 10=1099", "dimmer 11=1099", "dimmer 12=1099", "keep-alive"}));
    EXPECT_EQ(queues->Bytes(), 0u);
}

TEST_F(NotificationQueueTest, OneKeepAliveWaitsAtMost) {
    for (int i = 0; i < 4; ++i) {
        _time->Advance(5s);
        _client.CheckKeepAlive();
        _client.SetLastAckTime();
    }
    EXPECT_EQ(_stream->wakeUps, 1);
    EXPECT_EQ(Drain(_client), std::vector<std::string>{"keep-alive"});
    // Once taken, the next one waits again.
    _time->Advance(5s);
    _client.CheckKeepAlive();
    EXPECT_EQ(Drain(_client), std::vector<std::string>{"keep-alive"});
}

// A client of an end point whose queues share small bounds, with its stream open and alerts
// subscribed: each alert is an item of its own, so nothing replaces anything.
struct BoundedClient {
    BoundedClient(std::shared_ptr<FakeSystemTime> time, std::shared_ptr<api::NotificationQueues> queues,
                  const std::string& peer, bool internal = false, bool withStream = true)
        : client(internal ? std::shared_ptr<api::ApiClient>(std::make_shared<api::InternalApiClient>(time, peer, queues))
                          : std::make_shared<api::ApiClient>(time, peer, queues)),
          stream(std::make_shared<FakeCallData>("s-" + peer)) {
        if (withStream) {
            client->SetNotificationStream(stream);
        }
        client->AddSubscriptionType(v1::SUBSCRIPTION_TYPE_ALERTS);
    }
    void Queue(int alerts) {
        for (int i = 0; i < alerts; ++i) {
            client->QueueMessage(Alert(static_cast<uint32_t>(next++), v1::ALERT_STATE_ACTIVE));
        }
    }
    std::shared_ptr<api::ApiClient> client;
    std::shared_ptr<FakeCallData> stream;
    int next = 1;
};

// What one queued alert costs (alert ids of the same number of digits cost the same).
size_t AlertCost() {
    auto time = std::make_shared<FakeSystemTime>();
    auto queues = std::make_shared<api::NotificationQueues>("test API");
    BoundedClient one(time, queues, "one");
    one.next = 10;
    one.Queue(1);
    return queues->Bytes();
}

TEST(NotificationQueueBoundsTest, ClientPastItsBoundLosesItsStreamWithResourceExhausted) {
    struct Case {
        const char* name;
        bool internal;
        bool withStream;
    };
    const Case cases[] = {
        {"public client", false, true},
        {"internal client with a stream", true, true},
        {"internal client without a stream", true, false},
    };
    const size_t cost = AlertCost();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        auto time = std::make_shared<FakeSystemTime>();
        auto queues = std::make_shared<api::NotificationQueues>("test API", 10 * cost, 100 * cost);
        BoundedClient app(time, queues, "ipv4:10.0.0.9:5000", c.internal, c.withStream);
        app.next = 10;
        app.Queue(10);
        EXPECT_EQ(queues->Bytes(), 10 * cost);
        EXPECT_TRUE(app.stream->finishes.empty());
        app.Queue(1);
        EXPECT_EQ(queues->Bytes(), 0u);
        EXPECT_TRUE(app.client->IsQueueEmpty());
        if (c.withStream) {
            ASSERT_EQ(app.stream->finishes.size(), 1u);
            EXPECT_EQ(app.stream->finishes[0].error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
            EXPECT_EQ(app.stream->finishes[0].error_message(), "Too many messages wait unread on the stream.");
            EXPECT_FALSE(app.client->GetStreamCallData(app.stream->GetId()).lock());
            EXPECT_EQ(app.stream->wakeUps, 10) << "the message that passed the bound wakes nothing";
        }
        const auto warnings = logs.Messages("WARNING");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], "test API: ipv4:10.0.0.9:5000 does not read its stream: " + std::to_string(11 * cost) +
                                   " bytes wait for it, over the " + std::to_string(10 * cost) +
                                   " allowed for one client; the stream is ended and what waited dropped");
        // The public client queues nothing more until a stream is opened again; the internal one
        // starts afresh.
        app.Queue(1);
        EXPECT_EQ(app.client->IsQueueEmpty(), !c.internal);
    }
}

TEST(NotificationQueueBoundsTest, PastTheBoundOfAllClientsTheLargestQueueIsDropped) {
    const size_t cost = AlertCost();
    auto time = std::make_shared<FakeSystemTime>();
    auto queues = std::make_shared<api::NotificationQueues>("test API", 10 * cost, 20 * cost);
    BoundedClient large(time, queues, "large");
    BoundedClient small(time, queues, "small");
    BoundedClient internal(time, queues, "internal", true);
    for (BoundedClient* app : {&large, &small, &internal}) {
        app->next = 10;
    }
    large.Queue(9);
    small.Queue(5);
    internal.Queue(6);
    EXPECT_EQ(queues->Bytes(), 20 * cost);
    // The small client's message takes all of them past their bound: the largest gives way.
    small.Queue(1);
    ASSERT_EQ(large.stream->finishes.size(), 1u);
    EXPECT_EQ(large.stream->finishes[0].error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_TRUE(large.client->IsQueueEmpty());
    EXPECT_TRUE(small.stream->finishes.empty());
    EXPECT_TRUE(internal.stream->finishes.empty());
    EXPECT_EQ(queues->Bytes(), 12 * cost);
    EXPECT_EQ(Drain(*small.client).size(), 6u);
    EXPECT_EQ(queues->Bytes(), 6 * cost);
    // A client that goes away gives back what it held.
    internal.client.reset();
    EXPECT_EQ(queues->Bytes(), 0u);
    EXPECT_EQ(queues->QueueCount(), 2u);
}

TEST(NotificationQueueBoundsTest, OneLineASecondCountsTheStreamsEndedMeanwhile) {
    LogCapture logs;
    const size_t cost = AlertCost();
    auto time = std::make_shared<FakeSystemTime>();
    auto queues = std::make_shared<api::NotificationQueues>("test API", 2 * cost, 100 * cost);
    for (int i = 0; i < 5; ++i) {
        BoundedClient app(time, queues, "flooder-" + std::to_string(i), true);
        app.next = 10;
        app.Queue(3);
    }
    EXPECT_EQ(logs.Messages("WARNING").size(), 1u);
    std::this_thread::sleep_for(api::NotificationQueues::kLogInterval);
    BoundedClient last(time, queues, "flooder-5", true);
    last.next = 10;
    last.Queue(3);
    const auto warnings = logs.Messages("WARNING");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[1].find("flooder-5 does not read its stream"), std::string::npos) << warnings[1];
    EXPECT_NE(warnings[1].find("; 4 more ended since the line before, the last of flooder-4"), std::string::npos)
        << warnings[1];
}

TEST(NotificationQueueBoundsTest, ClientsOfAnEndPointShareItsBounds) {
    auto loop = base::uv::Loop::Create();
    auto time = std::make_shared<FakeSystemTime>();
    auto endPoint = std::make_shared<TestApiEndPoint>(loop);
    endPoint->SetTimeProvider(time);
    auto queues = endPoint->GetNotificationQueues();
    auto first = endPoint->GetApiClient("ipv4:10.0.0.2:4000").lock();
    auto second = endPoint->GetApiClient("ipv4:10.0.0.2:4001").lock();
    auto firstStream = std::make_shared<FakeCallData>("60");
    auto secondStream = std::make_shared<FakeCallData>("61");
    first->SetNotificationStream(firstStream);
    second->SetNotificationStream(secondStream);
    endPoint->Send(QueueTestWrapped(v1::KeepAlive()));
    EXPECT_FALSE(first->IsQueueEmpty());
    EXPECT_FALSE(second->IsQueueEmpty());
    EXPECT_EQ(queues->QueueCount(), 2u);
    const size_t both = queues->Bytes();
    EXPECT_EQ(Drain(*first), std::vector<std::string>{"keep-alive"});
    EXPECT_EQ(queues->Bytes(), both / 2);
    // Idle clients, their streams ended, are removed with what waits for them.
    first->NotificationStreamFinished(firstStream);
    second->NotificationStreamFinished(secondStream);
    time->Advance(21s);
    endPoint->RunApiClientCleanUp();
    EXPECT_EQ(endPoint->ApiClientCount(), 0u);
    first.reset();
    second.reset();
    EXPECT_EQ(queues->Bytes(), 0u);
    EXPECT_EQ(queues->QueueCount(), 0u);
    loop->CloseAll();
}

TEST(NotificationQueueBoundsTest, EndPointBoundsAreFourMiBAClientAndSixteenMiBInAll) {
    // The end point's own bounds, as an app meets them: one client's queue may hold 4 MiB, the
    // queues of all clients of the API together 16 MiB (the messages' encoded size and 128 bytes
    // for each); a byte more drops a queue.
    constexpr size_t kMiB = 1024 * 1024;
    // A message that costs `bytes` in all.
    auto message = [](size_t bytes) {
        google::protobuf::Any any;
        any.set_type_url("type.googleapis.com/test.Blob");
        any.set_value(std::string(bytes - any.type_url().size() - api::NotificationQueue::kEntryOverhead, 'x'));
        return any;
    };
    struct Case {
        const char* name;
        // What the clients' queues hold before the last one takes its last message.
        std::vector<size_t> held;
        size_t last;
        // Which client's queue is dropped by it; -1: none.
        int dropped;
    };
    const Case cases[] = {
        {"one client at 4 MiB", {4 * kMiB - 512}, 512, -1},
        {"one client a byte past 4 MiB", {4 * kMiB - 512}, 513, 0},
        {"all clients at 16 MiB", {4 * kMiB, 4 * kMiB, 4 * kMiB, 3 * kMiB, kMiB - 512}, 512, -1},
        {"all clients a byte past 16 MiB", {3 * kMiB, 4 * kMiB, 4 * kMiB, 4 * kMiB, kMiB - 512}, 513, 1},
    };
    const auto now = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loop = base::uv::Loop::Create();
        auto endPoint = std::make_shared<TestApiEndPoint>(loop);
        auto queues = endPoint->GetNotificationQueues();
        std::vector<std::unique_ptr<api::NotificationQueue>> apps;
        std::vector<int> overflows(c.held.size(), 0);
        for (size_t i = 0; i < c.held.size(); ++i) {
            apps.push_back(std::make_unique<api::NotificationQueue>(queues, "ipv4:10.0.0.2:" + std::to_string(4000 + i)));
            apps.back()->SetOnOverflow([&overflows, i] { ++overflows[i]; });
            // In messages of 64 KiB, the last one what remains.
            while (apps.back()->Bytes() < c.held[i]) {
                const size_t next = std::min<size_t>(64 * 1024, c.held[i] - apps.back()->Bytes());
                ASSERT_TRUE(apps.back()->Push(message(next), {}, now)) << "dropped at " << apps.back()->Bytes();
            }
        }
        EXPECT_EQ(apps.back()->Push(message(c.last), {}, now), c.dropped != static_cast<int>(apps.size()) - 1);
        size_t total = 0;
        for (size_t i = 0; i < apps.size(); ++i) {
            const bool dropped = static_cast<int>(i) == c.dropped;
            EXPECT_EQ(overflows[i], dropped ? 1 : 0) << "client " << i;
            EXPECT_EQ(apps[i]->Empty(), dropped) << "client " << i;
            total += apps[i]->Bytes();
        }
        EXPECT_EQ(queues->Bytes(), total);
        apps.clear();
        loop->CloseAll();
    }
}

}  // namespace
}  // namespace qel::test
