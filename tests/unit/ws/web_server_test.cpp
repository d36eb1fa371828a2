// The web clients' server over a fake transport and a fake clock: the greeting of a new page, the
// per-page send filters, the keep-alive and acknowledgement rule with its close loop, what a leaving
// page releases, and how received frames are dispatched or dropped.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/gateway/mfd_control_message.h"
#include "base/gateway/mfd_status_update_request.h"
#include "base/uv/loop.h"
#include "core/inmea_data_item_collection.h"
#include "core/ws/alert_management.h"
#include "core/ws/channel_info.h"
#include "core/ws/client_control_cmd_message.h"
#include "core/ws/heartbeat.h"
#include "core/ws/mfd_status.h"
#include "core/ws/nmea_data_items_modify_match_table.h"
#include "core/ws/nmea_data_items_stats_update.h"
#include "core/ws/nmea_list_device_info.h"
#include "core/ws/settings_updated_notification.h"
#include "core/ws/web_versions.h"
#include "core/ws/websocket.h"
#include "support/fake_core_api_adapter.h"
#include "support/fake_system_time.h"
#include "support/fake_ws_server.h"
#include "support/log_capture.h"

namespace qel::test {
namespace {

using core::ws::Heartbeat;
using core::ws::MfdStatus;
using core::ws::Websocket;
using Connection = std::shared_ptr<FakeWsConnection>;
using namespace std::chrono_literals;

// A data-item collection that sends one match-table entry and one device through the server, as
// the real collection does for every item and claimed device.
class FakeDataItemCollection : public core::INmeaDataItemCollection {
public:
    std::shared_ptr<core::NMEADataItem> FindItem(uint16_t) const override { return nullptr; }
    // Goes back through the server's own SendMessage with the page as target, so the entry is
    // filtered, counted and recorded like any other frame. When the server has gone, lock gives
    // null and nothing is sent.
    void SendMatchTable(std::shared_ptr<core::ws::Subscriber> page) override {
        if (auto websocket = server.lock()) {
            core::ws::NmeaDataItemsModifyMatchTable entry;
            entry.item = std::make_shared<core::NMEADataItem>();
            websocket->SendMessage(entry, page);
        }
    }
    // Works like SendMatchTable with a device entry instead. Between them they give a new page
    // exactly one frame per list, which is why the greeting has a fixed length the tests can
    // count.
    void SendDeviceList(std::shared_ptr<core::ws::Subscriber> page) override {
        if (auto websocket = server.lock()) {
            core::ws::NmeaListDeviceInfo device;
            device.sourceAddress = 0x21;
            websocket->SendMessage(device, page);
        }
    }
    // Weak because the server is itself handed this collection in Init; a strong pointer here
    // could leave the two keeping each other alive after the test. SetUp fills it before a page
    // connects.
    std::weak_ptr<core::ws::IWebsocket> server;
};

// The exact text of the orientation frame, compared as a string, so the order of the keys matters
// as much as their values. The base image version is asked of the code at run time, while the
// other versions are fixed here and have to be changed together with the server's.
std::string OrientationFrame() {
    return R"({"data":[],"messagecmd":6,"messagetype":48,"size":0,"extradata":{"applicationSWVersion":"1.4.18",)"
           R"("baseImageVersion":")" +
           core::ws::BaseImageVersion().ToString() +
           R"(","protocolVersion":"1.3.0","targetPlatformVersion":"2","targetPlatformVersionMax":"2.999.999",)"
           R"("targetPlatformVersionMin":"0.0.0"}})";
}

// Type 48 is 0x30, the same type as the orientation frame, told apart by command 5. It is also
// compared as whole text, so a change of key order or an added key fails the tests that use it.
const char* const kKeepAliveFrame = R"({"data":[],"messagecmd":5,"messagetype":48,"size":0})";

// The (type, command) of every frame a page received, in order.
std::vector<std::pair<int, int>> Kinds(const Connection& connection) {
    // The keys are read with at(), which throws when one is missing, so a frame that is not a
    // complete message fails the test instead of showing up as a zero kind.
    std::vector<std::pair<int, int>> kinds;
    for (const std::string& frame : connection->frames) {
        const nlohmann::json json = nlohmann::json::parse(frame);
        kinds.emplace_back(json.at("messagetype").get<int>(), json.at("messagecmd").get<int>());
    }
    return kinds;
}

// Orientation, match table entry, device list entry, in the order they are sent. The last two
// exist because the fake collection sends one of each.
const std::vector<std::pair<int, int>> kGreetingKinds{{0x30, 6}, {0x52, 2}, {0x52, 3}};

// Runs the real server, parsers and commands against fakes for the transport, the clock and the
// core adapter. Tests push frames in through the transport, move time by hand, then read what each
// connection recorded and what the adapter was given. Time stands still unless a test advances it,
// so limits can be checked to the millisecond.
class WebsocketServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Websocket::Options options;
        options.port = 0;
        options.host = "127.0.0.1";
        options.clock = clock;
        options.server = transport;
        websocket = std::make_shared<Websocket>(loop, options);
        // Has to precede the first connection: the greeting asks the collection for its lists, and
        // without this pointer the collection would send nothing and the greeting would be two
        // frames short.
        collection->server = websocket;
        websocket->Init(parsers, commands, {}, {}, {}, {}, collection, {}, adapter);
        // With a fake transport nothing is active on the loop: Start returns once listening.
        ASSERT_TRUE(websocket->Start());
    }

    // A page that has connected, with its greeting already read.
    Connection ConnectQuietly() {
        Connection connection = transport->Connect();
        connection->frames.clear();
        // Frames of the pages already connected are dropped too, so after this call all pages in
        // the list start from an empty record. A test that connects several pages must therefore
        // do so before the traffic it wants to check.
        for (const Connection& other : pages) {
            other->frames.clear();
        }
        pages.push_back(connection);
        return connection;
    }

    // Builds a subscription frame: the command picks the set, 0 for channels and 1 for data items,
    // and the data hold the number of ids and then the ids, two bytes each with the low byte
    // first. Channel 7 alone becomes [1,0,7,0] with size 4; channels 1 and 2 become [2,0,1,0,2,0]
    // with size 6.
    void Subscribe(const Connection& page, uint8_t type, std::vector<uint16_t> ids) {
        nlohmann::json frame{{"messagetype", 0x60}, {"messagecmd", type}, {"size", 0}, {"data", nlohmann::json::array()}};
        frame["data"].push_back(ids.size() & 0xFF);
        frame["data"].push_back(ids.size() >> 8);
        for (uint16_t id : ids) {
            frame["data"].push_back(id & 0xFF);
            frame["data"].push_back(id >> 8);
        }
        // Set last, once all bytes are in, so that the size agrees with the data whatever the
        // number of ids.
        frame["size"] = frame["data"].size();
        transport->Receive(page, frame.dump());
    }

    // Type 128 is 0x80, the acknowledgement. Command 0 is the one that renews the page's time;
    // other commands are passed by tests which show that they do not.
    void Acknowledge(const Connection& page, int cmd = 0) {
        transport->Receive(page, R"({"messagetype":128,"messagecmd":)" + std::to_string(cmd) +
                                     R"(,"size":0,"data":[]})");
    }

    std::shared_ptr<core::ws::Subscriber> SubscriberOf(const Connection& page) {
        return websocket->FindSubscriber(std::static_pointer_cast<base::websocket::IConnection>(page));
    }

    // Members are destroyed in reverse order, so the fixture lets go of the pages and the server
    // before the adapter, transport, clock and loop they were built on. Keep the loop first when
    // adding members.
    std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::Create();
    std::shared_ptr<FakeSystemTime> clock = std::make_shared<FakeSystemTime>();
    std::shared_ptr<FakeWsServer> transport = std::make_shared<FakeWsServer>();
    std::shared_ptr<core::ws::WsParsingHandler> parsers = std::make_shared<core::ws::WsParsingHandler>();
    std::shared_ptr<core::ws::WsCommandHandler> commands = std::make_shared<core::ws::WsCommandHandler>(parsers);
    std::shared_ptr<FakeCoreApiAdapter> adapter =
        std::make_shared<FakeCoreApiAdapter>(core::gateway::kWebsocketAdapterId);
    std::shared_ptr<FakeDataItemCollection> collection = std::make_shared<FakeDataItemCollection>();
    std::shared_ptr<Websocket> websocket;
    // Holds the pages made by ConnectQuietly and no others; connections a test opens straight on
    // the transport are not in it and do not get their frames cleared.
    std::vector<Connection> pages;
};

TEST_F(WebsocketServerTest, StartListensWithTheTransportsAutoPing) {
    // SetUp gives no ping interval, so these 2000 ms are what the server asks of the transport by
    // itself. The host, in contrast, is the one SetUp passed in.
    EXPECT_EQ(transport->autoPing, 2000ms);
    EXPECT_EQ(transport->listenedHost, "127.0.0.1");
    EXPECT_EQ(websocket->GetSubscriberCount(), 0U);
}

TEST_F(WebsocketServerTest, StartFailsWhenTheTransportCannotListen) {
    LogCapture log;
    // Uses a transport and a server of its own, because the fixture's server is already listening
    // by the time the test body runs.
    auto failing = std::make_shared<FakeWsServer>();
    failing->listenResult = false;
    Websocket::Options options;
    options.server = failing;
    auto other = std::make_shared<Websocket>(loop, options);
    EXPECT_FALSE(other->Start());
    EXPECT_EQ(log.Count("Websocket server failed to start. Is QEL already running? Aborting...", "ERROR"), 1U);
}

// Each new page is greeted: orientation, match table, device list; with the service provider
// available, its heartbeat first. The greeting goes to the new page only, so that a page's arrival
// costs the same however many pages are connected.
TEST_F(WebsocketServerTest, GreetingGoesToTheNewPageOnly) {
    const Connection first = transport->Connect();
    ASSERT_EQ(first->frames.size(), 3U);
    EXPECT_EQ(first->frames[0], OrientationFrame());
    EXPECT_EQ(Kinds(first), kGreetingKinds);

    const Connection second = transport->Connect();
    EXPECT_EQ(Kinds(second), kGreetingKinds);
    EXPECT_EQ(first->frames.size(), 3U);

    websocket->SetProviderStatus(0x12, 0xA1B2C3D4, true);
    const Connection third = transport->Connect();
    ASSERT_EQ(third->frames.size(), 4U);
    // The data are the first argument and then the second as four bytes, lowest first: 0x12 is 18,
    // and 0xA1B2C3D4 becomes 0xD4, 0xC3, 0xB2, 0xA1, that is 212, 195, 178, 161. Five bytes in
    // all, hence size 5.
    EXPECT_EQ(third->frames[0], R"({"data":[18,212,195,178,161],"messagecmd":0,"messagetype":48,"size":5})");
    EXPECT_EQ(third->frames[1], OrientationFrame());
    EXPECT_EQ(first->frames.size(), 3U);
    EXPECT_EQ(second->frames.size(), 3U);
    EXPECT_EQ(websocket->GetSubscriberCount(), 3U);
    // One frame per recipient: 3 + 3 + 4.
    EXPECT_EQ(websocket->GetTxCount(), 10U);

    // Many pages later, a new one still costs its own greeting only.
    for (int i = 0; i < 20; ++i) {
        transport->Connect();
    }
    // The difference is taken around a single connection, so the twenty before it do not matter.
    // It is 4 because the provider is still available: its heartbeat and the three greeting
    // frames. A greeting sent to all pages would add one frame per page connected.
    const uint32_t before = websocket->GetTxCount();
    const Connection late = transport->Connect();
    EXPECT_EQ(websocket->GetTxCount() - before, 4U);
    EXPECT_EQ(late->frames.size(), 4U);
    EXPECT_EQ(first->frames.size(), 3U);
}

TEST_F(WebsocketServerTest, ClientIdsCountUpAndAreNeverReused) {
    const Connection first = transport->Connect();
    const std::string firstId = SubscriberOf(first)->clientId;
    // The first page leaves before the second arrives, so a server that handed out the lowest free
    // id would give the same one again. The id must stay unique because the core is told by it
    // whose requests and presses are meant.
    first->PeerGone();
    const Connection second = transport->Connect();
    EXPECT_EQ(SubscriberOf(second)->clientId, std::to_string(std::stoull(firstId) + 1));
}

// One row of the filter table: what the page subscribes to, what is then sent, and whether the
// page should get it.
struct FilterCase {
    const char* name;
    std::vector<uint16_t> channels;
    std::vector<uint16_t> items;
    // Takes the server as an argument because the rows are built before the fixture, and with it
    // the server, exists.
    std::function<void(core::ws::IWebsocket&)> send;
    bool delivered;
};

MfdStatus Status(uint16_t channel, uint8_t cmd) {
    MfdStatus status;
    status.channelId = channel;
    status.messagecmd = cmd;
    return status;
}

core::ws::NmeaDataItemsStatsUpdate Stats(uint16_t item) {
    core::ws::NmeaDataItemsStatsUpdate update;
    update.itemId = item;
    return update;
}

class WebsocketFilterTest : public WebsocketServerTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(WebsocketFilterTest, DeliversOnlyWhatThePageSubscribedTo) {
    const FilterCase& c = GetParam();
    const Connection page = ConnectQuietly();
    // An empty list sends no subscription at all, so those rows cover a page that has never
    // subscribed, not one that subscribed to an empty set.
    if (!c.channels.empty()) {
        Subscribe(page, 0, c.channels);
    }
    if (!c.items.empty()) {
        Subscribe(page, 1, c.items);
    }
    // Anything the page received while subscribing is cleared, and the counter is read after that,
    // so both checks below see the effect of the one send. A filtered message must leave the
    // counter alone as well, since it counts frames per recipient.
    page->frames.clear();
    const uint32_t before = websocket->GetTxCount();
    c.send(*websocket);
    EXPECT_EQ(page->frames.size(), c.delivered ? 1U : 0U);
    EXPECT_EQ(websocket->GetTxCount() - before, c.delivered ? 1U : 0U);
}

template <typename TMessage>
std::function<void(core::ws::IWebsocket&)> Sends(TMessage message) {
    // The message is captured by value, as the builder's argument is gone by the time the test
    // runs. The template keeps its concrete class, which the filter rules depend on.
    return [message](core::ws::IWebsocket& websocket) { websocket.SendMessage(message); };
}

// The rows cross the two subscription sets on purpose: the same number subscribed as an item must
// not let a channel status through, nor the other way round. Types without a rule go to a page
// that has subscribed to nothing. The row names become test names, so they may hold letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebsocketFilterTest,
    ::testing::Values(
        FilterCase{"StatusOfSubscribedChannelPulse", {7}, {}, Sends(Status(7, 0)), true},
        FilterCase{"StatusOfSubscribedChannelMomentary", {7}, {}, Sends(Status(7, 1)), true},
        FilterCase{"StatusOfSubscribedChannelKind2", {7}, {}, Sends(Status(7, 2)), true},
        FilterCase{"StatusOfSubscribedChannelDimmer", {7}, {}, Sends(Status(7, 3)), true},
        FilterCase{"StatusOfSubscribedChannelKind4", {7}, {}, Sends(Status(7, 4)), true},
        FilterCase{"StatusOfSubscribedChannelSignal", {7}, {}, Sends(Status(7, 5)), true},
        FilterCase{"StatusOfOtherChannel", {7}, {}, Sends(Status(8, 0)), false},
        FilterCase{"StatusWithoutSubscription", {}, {}, Sends(Status(7, 0)), false},
        FilterCase{"StatusOfChannelSubscribedAsItem", {}, {7}, Sends(Status(7, 0)), false},
        FilterCase{"StatsOfSubscribedItem", {}, {3}, Sends(Stats(3)), true},
        FilterCase{"StatsOfOtherItem", {}, {4}, Sends(Stats(3)), false},
        FilterCase{"StatsOfItemSubscribedAsChannel", {3}, {}, Sends(Stats(3)), false},
        FilterCase{"DeviceListToEveryone", {}, {}, Sends(core::ws::NmeaListDeviceInfo{}), true},
        FilterCase{"MatchTableToEveryone", {}, {},
                   Sends([] {
                       core::ws::NmeaDataItemsModifyMatchTable entry;
                       entry.item = std::make_shared<core::NMEADataItem>();
                       return entry;
                   }()),
                   true},
        FilterCase{"KeepAliveToEveryone", {}, {},
                   Sends([] {
                       Heartbeat heartbeat;
                       heartbeat.messagecmd = Heartbeat::kCmdKeepAlive;
                       return heartbeat;
                   }()),
                   true},
        FilterCase{"ChannelInformationToEveryone", {}, {}, Sends(core::ws::ChannelInfo{}), true},
        FilterCase{"AlertToEveryone", {}, {},
                   Sends([] {
                       core::ws::AlertManagement alert;
                       alert.messagecmd = core::ws::AlertManagement::kCmdAlertStatus;
                       return alert;
                   }()),
                   true},
        FilterCase{"SettingsNotificationToEveryone", {}, {}, Sends(core::ws::SettingsUpdatedNotification{}), true},
        FilterCase{"ReloadToEveryone", {}, {},
                   Sends([] {
                       core::ws::ClientControlCmdMessage reload;
                       reload.messagecmd = 1;
                       return reload;
                   }()),
                   true},
        // A frame whose raw type has a rule but whose typed message is of another class.
        FilterCase{"RuleGivenAnotherClassRefuses", {7}, {},
                   [](core::ws::IWebsocket& websocket) {
                       // The page is subscribed to channel 7 and the raw bytes name channel 7, so
                       // nothing but the class of the typed message can cause the refusal. The
                       // rule must check that class before it reads a channel from it.
                       core::ws::WsRawMessage raw(MfdStatus::kType, 0);
                       raw.data = {7, 0, 0};
                       websocket.Send(raw, Heartbeat{});
                   },
                   false}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// The type decides first, then a key for any command comes before the keys that name one, and
// commands are compared between the latter alone. The command of an any-command key is ignored:
// {0x52, 1} and {0x52, 5} are each not less than the other, so an ordered container treats them as
// one key.
TEST(MessageFilterKeyTest, OrdersByTypeThenAnyCommandBeforeCommands) {
    using core::ws::MessageFilterKey;
    struct Row {
        MessageFilterKey a;
        MessageFilterKey b;
        bool less;
    };
    const Row rows[] = {
        {{0x10, 0, false}, {0x52, 0, false}, true},
        {{0x52, 1, true}, {0x10, 0, false}, false},
        {{0x52, 0, false}, {0x52, 0, true}, true},
        {{0x52, 0, true}, {0x52, 0, false}, false},
        {{0x52, 1, true}, {0x52, 2, true}, true},
        {{0x52, 2, true}, {0x52, 1, true}, false},
        {{0x52, 1, false}, {0x52, 5, false}, false},  // any-command keys of a type are equivalent
        {{0x52, 5, false}, {0x52, 1, false}, false},
    };
    for (const Row& row : rows) {
        // The casts make a failure print the fields as numbers, which byte-wide values would
        // otherwise not do.
        EXPECT_EQ(row.a < row.b, row.less) << int(row.a.messagetype) << "/" << int(row.a.messagecmd) << "/"
                                           << row.a.hasCmd << " < " << int(row.b.messagetype) << "/"
                                           << int(row.b.messagecmd) << "/" << row.b.hasCmd;
    }
}

// A second channel subscription replaces the first; the subscription also asks the core for the
// channels' status in the page's name.
TEST_F(WebsocketServerTest, ChannelSubscriptionReplacesTheSet) {
    const Connection page = ConnectQuietly();
    Subscribe(page, 0, {1, 2});
    Subscribe(page, 0, {3});
    // One status for each channel ever named. Had the second subscription been added to the first,
    // three frames would arrive; with the set replaced, only the one for channel 3 does, which the
    // first data byte confirms.
    for (uint16_t channel : {1, 2, 3}) {
        websocket->SendMessage(Status(channel, 0));
    }
    ASSERT_EQ(page->frames.size(), 1U);
    EXPECT_EQ(nlohmann::json::parse(page->frames[0]).at("data").at(0), 3);
    const auto requests = adapter->PostedOf<base::gateway::messages::MfdStatusUpdateRequest>();
    // One request per subscription, the second carrying the page's client id so that the core's
    // answer can be matched to the page that asked.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[1]->requestId, SubscriberOf(page)->clientId);
}

TEST_F(WebsocketServerTest, SendToOneTargetPassesItsFilter) {
    const Connection subscribed = ConnectQuietly();
    const Connection other = ConnectQuietly();
    Subscribe(subscribed, 0, {7});
    // Naming a target narrows the recipients but does not lift the filter: this status is dropped
    // because the page has no channel subscription. The keep-alive sent to the same page below
    // arrives, which shows that the target itself was found.
    websocket->SendMessage(Status(7, 0), SubscriberOf(other));
    websocket->SendMessage(Status(7, 0), SubscriberOf(subscribed));
    Heartbeat keepAlive;
    keepAlive.messagecmd = Heartbeat::kCmdKeepAlive;
    websocket->SendMessage(keepAlive, SubscriberOf(other));
    EXPECT_EQ(subscribed->frames.size(), 1U);
    EXPECT_EQ(other->frames, std::vector<std::string>{kKeepAliveFrame});
}

// A message that cannot be written as a frame is neither sent nor counted.
TEST_F(WebsocketServerTest, UnwritableMessageIsNotSent) {
    const Connection page = ConnectQuietly();
    const uint32_t before = websocket->GetTxCount();
    core::ws::WsRawMessage raw(0x11, 0);  // a type the pages send, never receive
    websocket->Send(raw, Heartbeat{});
    core::ws::WsRawMessage huge(0x30, 5);
    // One byte over the limit. Type 0x30 command 5 is a keep-alive, which would otherwise reach
    // every page, so the size is the one thing that can stop it.
    huge.data.assign(core::ws::WsRawMessage::kMaxDataSize + 1, 0);
    websocket->Send(huge, Heartbeat{});
    EXPECT_TRUE(page->frames.empty());
    EXPECT_EQ(websocket->GetTxCount(), before);
}

TEST_F(WebsocketServerTest, NothingIsSentBeforeInit) {
    Websocket::Options options;
    auto otherTransport = std::make_shared<FakeWsServer>();
    options.server = otherTransport;
    auto bare = std::make_shared<Websocket>(loop, options);
    // Start works without Init, so pages can connect and send before the parsers and commands are
    // set. The page is registered and its frame counted, yet neither the greeting nor the
    // heartbeat produces a frame.
    ASSERT_TRUE(bare->Start());
    const Connection page = otherTransport->Connect();
    bare->SendHeartBeat();
    otherTransport->Receive(page, R"({"messagetype":128,"messagecmd":0,"size":0,"data":[]})");
    EXPECT_TRUE(page->frames.empty());
    EXPECT_EQ(bare->GetSubscriberCount(), 1U);
    EXPECT_EQ(bare->GetRxCount(), 1U);
}

// A page is closed at the first heartbeat that finds its last acknowledgement more than 10000 ms
// old; the connection time counts as the first acknowledgement.
TEST_F(WebsocketServerTest, SilentPageIsClosedAfterTheAcknowledgementTimeout) {
    LogCapture log;
    const Connection page = ConnectQuietly();
    // Exactly at the limit the page stays and still gets its keep-alive; one millisecond more,
    // 10001, is over it. The comparison is strictly greater.
    clock->Advance(10000ms);
    websocket->SendHeartBeat();
    EXPECT_TRUE(page->IsOpen());
    EXPECT_EQ(page->frames, std::vector<std::string>{kKeepAliveFrame});

    clock->Advance(1ms);
    websocket->SendHeartBeat();
    EXPECT_FALSE(page->IsOpen());
    // 1000 is the WebSocket code for a normal closure. The fake ends the connection inside Close
    // here, so the subscriber is already gone when the count is read.
    EXPECT_EQ(page->closeCodes, std::vector<uint16_t>{1000});
    EXPECT_EQ(websocket->GetSubscriberCount(), 0U);
    EXPECT_EQ(log.Count("No ack received in time. Client will be closed. ", "DEBUG"), 1U);
    EXPECT_EQ(log.Count("No subscriptions active", "INFO"), 1U);
}

TEST_F(WebsocketServerTest, AcknowledgementKeepsThePageOpen) {
    const Connection page = ConnectQuietly();
    // Forty seconds in all, four times the timeout. Each heartbeat runs before the acknowledgement
    // of its round, so it finds one that is 4 s old, or the connection time in the first round.
    for (int beat = 0; beat < 10; ++beat) {
        clock->Advance(4000ms);
        websocket->SendHeartBeat();
        Acknowledge(page);
    }
    EXPECT_TRUE(page->IsOpen());

    // An acknowledgement with another command does not count.
    for (int beat = 1; beat <= 3; ++beat) {
        SCOPED_TRACE(beat);
        clock->Advance(3500ms);
        websocket->SendHeartBeat();
        EXPECT_EQ(page->IsOpen(), beat < 3);  // 10.5 s after the last acknowledgement
        if (page->IsOpen()) {
            Acknowledge(page, 1);
        }
    }
    EXPECT_EQ(page->closeCodes, std::vector<uint16_t>{1000});
}

// The daemon standing still (stopped, or its loop held up) is not the page's silence: the
// acknowledgement it sent meanwhile waits unread, and the heartbeat may well run first.
TEST_F(WebsocketServerTest, TimeTheDaemonStoodStillIsNotThePagesSilence) {
    const Connection page = ConnectQuietly();
    clock->Advance(4000ms);
    websocket->SendHeartBeat();
    Acknowledge(page);
    // The last acknowledgement is now 30 s old, three times the limit, but no heartbeat ran in
    // between. The server has to leave that gap out of the page's silence, or a held-up loop would
    // close every page at once.
    clock->Advance(30000ms);  // the next heartbeat runs 30 s late
    websocket->SendHeartBeat();
    EXPECT_TRUE(page->IsOpen());
    Acknowledge(page);  // the one that waited

    // A page that stays silent is still closed, after 10 s of running.
    for (int beat = 1; beat <= 3; ++beat) {
        SCOPED_TRACE(beat);
        clock->Advance(4000ms);
        websocket->SendHeartBeat();
        EXPECT_EQ(page->IsOpen(), beat < 3);
    }
}

// Only the stale pages are closed, each exactly once, also when the transport ends a connection
// after Close has returned.
TEST_F(WebsocketServerTest, HeartbeatClosesEachStalePageOnce) {
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred disconnection" : "disconnection inside Close");
        const Connection staleA = ConnectQuietly();
        const Connection fresh = ConnectQuietly();
        const Connection staleB = ConnectQuietly();
        staleA->deferClose = deferred;
        staleB->deferClose = deferred;
        // The 11.1 s are reached in three steps with heartbeats between them, because a single
        // long jump would be taken for the daemon standing still and would close nobody.
        for (int beat = 0; beat < 2; ++beat) {
            clock->Advance(3700ms);
            websocket->SendHeartBeat();
        }
        clock->Advance(3700ms);  // 11.1 s without an acknowledgement
        Acknowledge(fresh);
        websocket->SendHeartBeat();
        // The second heartbeat is the point of the test. With a deferred close the stale pages are
        // still registered at this moment, so the server must remember that it has already closed
        // them.
        websocket->SendHeartBeat();
        EXPECT_EQ(staleA->closeCalls, 1);
        EXPECT_EQ(staleB->closeCalls, 1);
        EXPECT_EQ(fresh->closeCalls, 0);
        if (deferred) {
            // All three are still counted: a subscriber is removed when the transport reports the
            // disconnection, not when Close is called.
            EXPECT_EQ(websocket->GetSubscriberCount(), 3U);
            staleA->FinishDeferredClose();
            staleB->FinishDeferredClose();
        }
        EXPECT_EQ(websocket->GetSubscriberCount(), 1U);
        EXPECT_EQ(SubscriberOf(fresh)->socket, fresh);
        // Leaves the server without pages, since the second round uses the same fixture and its
        // counts of 3 and 1 assume an empty start.
        fresh->PeerGone();
        pages.clear();
    }
}

// Whatever way a page leaves, the core is told once to release what it holds.
TEST_F(WebsocketServerTest, LeavingPageReleasesItsMomentaryPresses) {
    const Connection closed = ConnectQuietly();
    const Connection lost = ConnectQuietly();
    // The ids are read while the pages are connected, to be compared with the release messages
    // that are posted after they have left.
    const std::string closedId = SubscriberOf(closed)->clientId;
    const std::string lostId = SubscriberOf(lost)->clientId;
    // One page ends through Close and the other through the loss of its peer. Both have to lead to
    // the same single release, or a momentary press could stay on at the core with no page left to
    // end it.
    closed->Close(1000, {});
    lost->PeerGone();
    const auto releases = adapter->PostedOf<base::gateway::messages::MfdControlMessage>();
    ASSERT_EQ(releases.size(), 2U);
    EXPECT_EQ(releases[0]->requestId, closedId);
    EXPECT_EQ(releases[1]->requestId, lostId);
    for (const auto& release : releases) {
        EXPECT_TRUE(release->releaseAll);
        EXPECT_TRUE(release->entries.empty());
    }
    EXPECT_EQ(websocket->GetSubscriberCount(), 0U);

    // The fixture's pointer is null from here on, so nothing below may read what was posted.
    adapter.reset();  // the adapter has gone: nothing to post to, and no failure
    const Connection late = ConnectQuietly();
    late->PeerGone();
    EXPECT_EQ(websocket->GetSubscriberCount(), 0U);
}

// One unusable frame and whether dropping it writes an error line. Several rows carry the bytes
// [1,0,7,0], a subscription to channel 7, so a frame accepted by mistake would show in the page's
// channel set.
struct BadFrame {
    const char* name;
    std::string payload;
    base::websocket::Opcode opcode;
    bool logged;
};

class WebsocketBadFrameTest : public WebsocketServerTest, public ::testing::WithParamInterface<BadFrame> {};

// Frames the server cannot use are counted and dropped; the page stays connected.
TEST_P(WebsocketBadFrameTest, IsDroppedAndThePageStays) {
    const BadFrame& c = GetParam();
    const Connection page = ConnectQuietly();
    LogCapture log;
    const uint32_t before = websocket->GetRxCount();
    transport->Receive(page, c.payload, c.opcode);
    EXPECT_EQ(websocket->GetRxCount(), before + 1);
    EXPECT_TRUE(page->IsOpen());
    EXPECT_EQ(page->closeCalls, 0);
    EXPECT_TRUE(page->frames.empty());
    EXPECT_TRUE(SubscriberOf(page)->mfdChannelIds.empty());
    EXPECT_TRUE(adapter->posted.empty());
    // Compares the presence of an error line with the row's expectation, so a frame that should be
    // dropped silently fails the test when it is logged, and the reverse.
    EXPECT_EQ(!log.Messages("ERROR").empty(), c.logged);
}

// Broken JSON, a missing key or a wrong value type is logged. Binary frames, empty ones and those
// of a type without a parser (153) are dropped without an error line; the binary row holds a valid
// subscription, so the opcode alone is what rules it out.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebsocketBadFrameTest,
    ::testing::Values(
        BadFrame{"NotJson", "{\"messagetype\":96,", base::websocket::Opcode::Text, true},
        BadFrame{"MissingKey", R"({"messagetype":96,"messagecmd":0,"data":[1,0,7,0]})",
                 base::websocket::Opcode::Text, true},
        BadFrame{"TextElement", R"({"messagetype":96,"messagecmd":0,"size":4,"data":[1,0,"7",0]})",
                 base::websocket::Opcode::Text, true},
        BadFrame{"TypeNotANumber", R"({"messagetype":"96","messagecmd":0,"size":4,"data":[1,0,7,0]})",
                 base::websocket::Opcode::Text, true},
        BadFrame{"NotAnObject", "[96,0,4]", base::websocket::Opcode::Text, true},
        BadFrame{"Binary", R"({"messagetype":96,"messagecmd":0,"size":4,"data":[1,0,7,0]})",
                 base::websocket::Opcode::Binary, false},
        BadFrame{"Empty", "", base::websocket::Opcode::Text, false},
        BadFrame{"TypeWithoutParser", R"({"messagetype":153,"messagecmd":0,"size":0,"data":[]})",
                 base::websocket::Opcode::Text, false},
        // Types the server only sends: their commands only log that the frame cannot be read.
        BadFrame{"ChannelStatusFromAPage", R"({"messagetype":16,"messagecmd":0,"size":0,"data":[]})",
                 base::websocket::Opcode::Text, true},
        BadFrame{"ChannelInformationFromAPage", R"({"messagetype":32,"messagecmd":0,"size":0,"data":[]})",
                 base::websocket::Opcode::Text, true},
        BadFrame{"SyncFromAPage", R"({"messagetype":64,"messagecmd":0,"size":0,"data":[]})",
                 base::websocket::Opcode::Text, true}),
    [](const ::testing::TestParamInfo<BadFrame>& info) { return std::string(info.param.name); });

// Requests of one peer address (all its pages together) past their rate, after a burst, are dropped
// with a line naming the address; a page of another address is served in full, acknowledgements
// always pass, and the rate refills with time.
TEST_F(WebsocketServerTest, RequestsOfOneAddressPastTheirRateAreDropped) {
    LogCapture log;
    const Connection flooder = ConnectQuietly();
    const Connection sibling = ConnectQuietly();
    const Connection page = ConnectQuietly();
    // The addresses are set before the first request. The third page keeps the fake's own address,
    // which must differ from this one for the test to mean anything.
    flooder->SetRemoteAddress("127.0.0.2");
    sibling->SetRemoteAddress("127.0.0.2");
    const std::string ask = R"({"messagetype":49,"messagecmd":1,"size":0,"data":[]})";
    // Counts the answers by their kind, type 0x30 command 1, so that other frames a page may
    // receive do not enter the sum.
    auto answers = [](const Connection& connection) {
        const auto kinds = Kinds(connection);
        return static_cast<size_t>(std::count(kinds.begin(), kinds.end(), std::make_pair(0x30, 1)));
    };
    const size_t burst = static_cast<size_t>(Websocket::kRequestBurst);
    // The clock does not move during the loop, so nothing refills, and the two pages take turns.
    // Of four bursts offered exactly one is answered between them; with a rate per connection it
    // would be two.
    for (size_t i = 0; i < 4 * burst; ++i) {
        transport->Receive(i % 2 == 0 ? flooder : sibling, ask);
    }
    EXPECT_EQ(answers(flooder) + answers(sibling), burst);
    EXPECT_EQ(log.Count("Page requests from 127.0.0.2 come faster than 25 a second", "WARNING"), 1u);
    // Each connection past the rate is not read for a while; nothing else is paused.
    ASSERT_FALSE(flooder->pauses.empty());
    EXPECT_FALSE(sibling->pauses.empty());
    EXPECT_EQ(flooder->pauses.back(), Websocket::kRequestPause);

    for (size_t i = 0; i < burst; ++i) {
        transport->Receive(page, ask);
    }
    EXPECT_EQ(answers(page), burst);
    EXPECT_TRUE(page->pauses.empty());

    const auto before = SubscriberOf(flooder)->lastAck;
    // One second serves two checks: it makes the renewed acknowledgement time visibly later, and
    // it refills one second's worth of requests for the loop below.
    clock->Advance(1s);
    Acknowledge(flooder);
    EXPECT_GT(SubscriberOf(flooder)->lastAck, before);

    flooder->frames.clear();
    for (size_t i = 0; i < burst; ++i) {
        transport->Receive(flooder, ask);
    }
    // The allowance was empty, so a whole burst offered after one second gets just that second's
    // share. The acknowledgement sent in between must not have used any of it, or one answer would
    // be missing.
    EXPECT_EQ(answers(flooder), static_cast<size_t>(Websocket::kRequestsPerSecond));
}

TEST_F(WebsocketServerTest, CountersCountUntilReset) {
    const Connection a = ConnectQuietly();
    const Connection b = ConnectQuietly();
    // Clears the greeting frames that the two connections have already added to the sent count.
    websocket->ResetCounters();
    websocket->SendHeartBeat();
    Acknowledge(a);
    Acknowledge(b);
    // A binary frame is dropped but still counted as received: two acknowledgements and this one
    // make 3. The sent count of 2 is the one heartbeat, counted once per page.
    transport->Receive(a, "x", base::websocket::Opcode::Binary);
    EXPECT_EQ(websocket->GetTxCount(), 2U);
    EXPECT_EQ(websocket->GetRxCount(), 3U);
    websocket->ResetCounters();
    EXPECT_EQ(websocket->GetTxCount(), 0U);
    EXPECT_EQ(websocket->GetRxCount(), 0U);
}

}  // namespace
}  // namespace qel::test
