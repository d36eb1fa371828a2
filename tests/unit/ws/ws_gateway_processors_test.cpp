// The web side of the core gateway: the adapter's processors turn the core's channel status,
// alerts, service-provider reports and reload orders into frames for the pages.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/gateway/messages.h"
#include "base/uv/loop.h"
#include "base/websocket/iserver.h"
#include "core/gateway/iqel_core_gateway.h"
#include "core/ws/gateway/processors/alert_processor.h"
#include "core/ws/gateway/processors/reload_clients.h"
#include "core/ws/gateway/processors/service_provider_heartbeat_processor.h"
#include "core/ws/gateway/processors/status_update_processor.h"
#include "core/ws/gateway/qel_core_websocket_adapter.h"
#include "core/ws/websocket.h"
#include "support/log_capture.h"
#include "unit/ws/ws_side_fakes.h"

namespace qel::core::ws::test {
namespace {

namespace msg = base::gateway::messages;
using gateway::processors::AlertProcessor;
using gateway::processors::ServiceProviderHeartbeatProcessor;
using gateway::processors::StatusUpdateProcessor;
using ReloadProcessor = gateway::processors::ReloadClients;

// Sets just kind and channel. The other fields keep their defaults, and the tests count on a
// default state of 0: channel 5 is expected as the bytes 5, 0, 0.
msg::MfdStatusUpdate Entry(uint8_t kind, uint16_t channel) {
    msg::MfdStatusUpdate entry;
    entry.channelType = kind;
    entry.channelId = channel;
    return entry;
}

// Bytes of a text in the bus's variable-length form.
Bytes Text(const std::string& characters) {
    // The length byte counts itself and the encoding byte as well as the characters, hence the +
    // 2: "Lenz" becomes 6, 1, 'L', 'e', 'n', 'z'. The sum has to fit one byte, so a text passed
    // here may have at most 253 characters.
    Bytes text = {static_cast<uint8_t>(characters.size() + 2), 1};
    for (const char character : characters) {
        text.push_back(static_cast<uint8_t>(character));
    }
    return text;
}

// Gives each test its own recording websocket and log capture. Processors are handed the
// websocket, and what they send is read back from its sent list, where a null target stands for a
// frame to all pages and a set target for a frame to one page.
class ProcessorTest : public ::testing::Test {
protected:
    std::shared_ptr<PagesWebsocket> websocket = std::make_shared<PagesWebsocket>();
    qel::test::LogCapture log;
};

// ---- channel status ----

TEST_F(ProcessorTest, StatusUpdateSendsOneMfdStatusPerEntryToAllPagesWithTheFieldsOfItsKind) {
    auto update = std::make_shared<msg::MfdStatusUpdateMessage>();
    // The channel number has two different bytes so that their order shows: 0x0102 must arrive as
    // 0x02, 0x01.
    msg::MfdStatusUpdate pulse = Entry(msg::kChannelKindPulse, 0x0102);
    pulse.state = msg::kChannelStateOn | msg::kChannelStateErr2UC;
    msg::MfdStatusUpdate dimmer = Entry(msg::kChannelKindDimmer, 7);
    dimmer.flags = 0x81;
    // 750 is 0x02EE and travels low byte first as 0xEE, 0x02, right after the flags byte 0x81.
    dimmer.dimmerLevel = 750;
    msg::MfdStatusUpdate signal = Entry(msg::kChannelKindSignalValue, 300);
    // This kind has the longest layout: channel 300 (0x012C) as 0x2C, 0x01, then flags, second
    // status and the four value bytes. The entry holds the value unsigned, so -2 is cast to
    // 0xFFFFFFFE and goes out as 0xFE, 0xFF, 0xFF, 0xFF.
    signal.flags = 0x01;
    signal.secondStatus = 0x22;
    signal.signalValue = static_cast<uint32_t>(-2);
    update->updates = {pulse, dimmer, signal};

    StatusUpdateProcessor(websocket).Execute(update);

    ASSERT_EQ(websocket->sent.size(), 3u);
    for (const auto& sent : websocket->sent) {
        EXPECT_EQ(sent.target, nullptr) << "status goes to every page, the server filters per channel";
        EXPECT_EQ(sent.raw.messagetype, MfdStatus::kType);
    }
    // The channel kind becomes the command, and the page needs it to know which layout the data
    // has. The frames keep the order of the entries in the update.
    EXPECT_EQ(websocket->sent[0].raw.messagecmd, 0);
    EXPECT_EQ(websocket->sent[0].raw.data, (Bytes{0x02, 0x01, 0x09}));
    EXPECT_EQ(websocket->sent[1].raw.messagecmd, 3);
    EXPECT_EQ(websocket->sent[1].raw.data, (Bytes{7, 0, 0x81, 0xEE, 0x02}));
    EXPECT_EQ(websocket->sent[2].raw.messagecmd, 5);
    EXPECT_EQ(websocket->sent[2].raw.data, (Bytes{0x2C, 0x01, 0x01, 0x22, 0xFE, 0xFF, 0xFF, 0xFF}));
    // A broadcast update writes one debug line per entry, three here; the reply test further down
    // expects none.
    EXPECT_EQ(log.Count("Channel identifier", "DEBUG"), 3u);
    EXPECT_TRUE(log.Contains("Dimmer Value 750", "DEBUG"));
}

// Two cases that are easy to mix up. Kind 7 has no command of its own, so it falls back to command
// 0 with that command's layout, channel and state: 12, 0, 1. Kind 4 keeps its command 4 but has no
// layout, so its frame goes out with empty data.
TEST_F(ProcessorTest, StatusOfAnUnknownKindIsSentWithCommandZero) {
    auto update = std::make_shared<msg::MfdStatusUpdateMessage>();
    msg::MfdStatusUpdate odd = Entry(7, 12);
    odd.state = 1;
    update->updates = {odd, Entry(4, 13)};

    StatusUpdateProcessor(websocket).Execute(update);

    ASSERT_EQ(websocket->sent.size(), 2u);
    EXPECT_EQ(websocket->sent[0].raw.messagecmd, 0);
    EXPECT_EQ(websocket->sent[0].raw.data, (Bytes{12, 0, 1}));
    EXPECT_EQ(websocket->sent[1].raw.messagecmd, 4);
    EXPECT_TRUE(websocket->sent[1].raw.data.empty());
}

TEST_F(ProcessorTest, StatusReplyIsSentEntryByEntryWithoutLogLines) {
    // Three pages connect and the second one asks. With a page before and a page after it, a
    // processor that took the first or the last page would be caught.
    websocket->Connect();
    const std::shared_ptr<Subscriber> asking = websocket->Connect();
    websocket->Connect();
    auto reply = std::make_shared<msg::MfdStatusUpdateReply>();
    // The request id of a reply is the client id of the page that asked; "2" belongs to the second
    // page connected above.
    reply->requestId = "2";
    reply->updates = {Entry(msg::kChannelKindMomentary, 5), Entry(msg::kChannelKindPulse, 6)};

    StatusUpdateProcessor(websocket).Execute(reply);

    ASSERT_EQ(websocket->sent.size(), 2u);
    for (const auto& sent : websocket->sent) {
        EXPECT_EQ(sent.target, asking) << "a reply goes to the page that subscribed only";
    }
    EXPECT_EQ(websocket->sent[0].raw.messagecmd, 1);
    EXPECT_EQ(websocket->sent[0].raw.data, (Bytes{5, 0, 0}));
    EXPECT_EQ(websocket->sent[1].raw.data, (Bytes{6, 0, 0}));
    EXPECT_EQ(log.Count("Channel identifier"), 0u);

    // The page has left before its reply came: nobody gets it.
    websocket->sent.clear();
    // Three pages are connected, so no client has the id "7". The reply must be dropped and must
    // not turn into a broadcast.
    reply->requestId = "7";
    StatusUpdateProcessor(websocket).Execute(reply);
    EXPECT_TRUE(websocket->sent.empty());
}

TEST_F(ProcessorTest, StatusProcessorRefusesOtherMessagesAndSkipsAGoneServer) {
    StatusUpdateProcessor processor(websocket);
    // A message of a foreign type is logged at INFO and otherwise ignored. The alert and provider
    // processors report the same situation at ERROR, so the level checked differs between these
    // tests.
    processor.Execute(std::make_shared<msg::ReloadClients>());
    EXPECT_TRUE(log.Contains("Message is not supported", "INFO"));

    auto update = std::make_shared<msg::MfdStatusUpdateMessage>();
    update->updates = {Entry(0, 1)};
    auto reply = std::make_shared<msg::MfdStatusUpdateReply>();
    reply->updates = {Entry(0, 1)};
    // The braces matter: with round brackets this line would declare a function named orphan
    // instead of creating a processor. The empty weak pointer stands for a server that is already
    // gone, and both kinds of message have to cope with that.
    StatusUpdateProcessor orphan{std::weak_ptr<IWebsocket>()};
    orphan.Execute(update);
    orphan.Execute(reply);
    // Also covers the refused message above, since that processor did hold this websocket.
    EXPECT_TRUE(websocket->sent.empty());
}

// The processor's frames through the real server's send filters: each status reaches exactly the
// pages holding its channel; a reply to one page's subscription reaches that page only.
class StubServer : public base::websocket::IServer {
public:
    // The handlers are dropped because no connection ever arrives through this server: the test
    // puts its pages straight into the subscriber list.
    void OnConnection(base::websocket::ConnectionHandler) override {}
    void OnMessage(base::websocket::MessageHandler) override {}
    void OnDisconnection(base::websocket::DisconnectionHandler) override {}
    void StartAutoPing(std::chrono::milliseconds) override {}
    bool Listen(uint16_t, const std::string&) override { return false; }
    uint16_t Port() const override { return 0; }
    std::vector<std::shared_ptr<base::websocket::IConnection>> Connections() const override { return {}; }
    void Stop() override {}
};

TEST(StatusThroughServerFilters, EachStatusReachesOnlyThePagesSubscribedToItsChannel) {
    Websocket::Options options;
    options.server = std::make_shared<StubServer>();
    auto server = std::make_shared<Websocket>(base::uv::Loop::Create(), options);
    const auto parsers = MakeWebParsers();
    server->Init(parsers, std::make_shared<WsCommandHandler>(parsers), {}, {}, {}, {}, {}, {}, {});
    std::vector<std::shared_ptr<FakeConnection>> pages;
    // Entry i belongs to page i + 1. Channel 2 is held by two pages, channels 1 and 3 by one page
    // each, and the third page holds none, so a missing filter would show up as a frame on that
    // page.
    const std::vector<std::unordered_set<uint16_t>> subscriptions = {{1, 2}, {2, 3}, {}};
    for (size_t i = 0; i < subscriptions.size(); ++i) {
        pages.push_back(std::make_shared<FakeConnection>(i + 1));
        auto subscriber =
            std::make_shared<Subscriber>(std::to_string(i + 1), pages.back(), std::chrono::steady_clock::now());
        // The send filter reads this set, so it is filled before the first status is sent.
        subscriber->mfdChannelIds = subscriptions[i];
        // Works because GetSubscribers gives access to the server's own list; on a copy the pages
        // would receive nothing.
        server->GetSubscribers().push_back(subscriber);
    }

    auto update = std::make_shared<msg::MfdStatusUpdateMessage>();
    update->updates = {Entry(0, 1), Entry(0, 2), Entry(0, 3)};
    StatusUpdateProcessor(server).Execute(update);

    // The text is compared as a whole, so the order of the keys counts too. Type 16 is 0x10, and
    // size is the number of data bytes: two for the channel and one for the state.
    const std::string channel1 = R"({"data":[1,0,0],"messagecmd":0,"messagetype":16,"size":3})";
    const std::string channel2 = R"({"data":[2,0,0],"messagecmd":0,"messagetype":16,"size":3})";
    const std::string channel3 = R"({"data":[3,0,0],"messagecmd":0,"messagetype":16,"size":3})";
    EXPECT_EQ(pages[0]->frames, (std::vector<std::string>{channel1, channel2}));
    EXPECT_EQ(pages[1]->frames, (std::vector<std::string>{channel2, channel3}));
    EXPECT_TRUE(pages[2]->frames.empty());

    // Emptied so that the checks below see the reply's frames alone.
    for (auto& page : pages) {
        page->frames.clear();
    }
    auto reply = std::make_shared<msg::MfdStatusUpdateReply>();
    reply->requestId = "1";
    reply->updates = {Entry(0, 2)};
    StatusUpdateProcessor(server).Execute(reply);
    EXPECT_EQ(pages[0]->frames, (std::vector<std::string>{channel2}));
    EXPECT_TRUE(pages[1]->frames.empty()) << "page 2 holds channel 2 too but did not ask";
    EXPECT_TRUE(pages[2]->frames.empty());

    // The reply still passes the asking page's filter: a channel it does not hold is not sent.
    pages[0]->frames.clear();
    // The request id is still "1". Page 1 asked but holds only channels 1 and 2, while page 2
    // holds channel 3 but did not ask, so neither gets a frame.
    reply->updates = {Entry(0, 3)};
    StatusUpdateProcessor(server).Execute(reply);
    EXPECT_TRUE(pages[0]->frames.empty());
    EXPECT_TRUE(pages[1]->frames.empty());
}

// ---- alerts ----

msg::AlertStatusMessage Alert(uint16_t id) {
    msg::AlertStatusMessage alert;
    alert.alertId = id;
    return alert;
}

TEST_F(ProcessorTest, AlertIsSentToEveryPageWithItsFieldsAndTextsInTheDisplayLanguage) {
    auto settings = std::make_shared<FakeSettings>();
    settings->languageIndex = 9;  // de-DE
    // The id 0x1234 must appear low byte first, as 0x34, 0x12, behind the four bytes for source,
    // type with category, system and subsystem.
    auto alert = std::make_shared<msg::AlertStatusMessage>(Alert(0x1234));
    alert->alertSource = 0x23;
    // Type and category share one byte: 0x12 is cut to 2 for the low half and category 3 fills the
    // high half, giving 0x32.
    alert->alertType = 0x12;  // only the low four bits travel
    alert->alertCategory = 0x3;
    alert->alertSystem = 4;
    alert->alertSubSystem = 5;
    // Occurrence number and priority are given values that occur nowhere in the expected frame,
    // which shows that they are not sent.
    alert->alertOccurrenceNumber = 99;
    alert->alertPriority = 98;
    alert->alertState = 6;
    alert->enabled = 1;
    alert->alertTexts = {{"en-US", Text("Bilge")}, {"de-DE", Text("Lenz")}};
    // There is no German location, so English is used here although the alert text itself is
    // German. The language is chosen for each text separately.
    alert->alertLocationTexts = {{"en-US", Text("Aft")}};

    AlertProcessor(websocket, settings).Execute(alert);

    ASSERT_EQ(websocket->sent.size(), 1u);
    EXPECT_EQ(websocket->sent[0].target, nullptr);
    EXPECT_EQ(websocket->sent[0].raw.messagetype, AlertManagement::kType);
    EXPECT_EQ(websocket->sent[0].raw.messagecmd, AlertManagement::kCmdAlertStatus);
    EXPECT_EQ(websocket->sent[0].raw.data, (Bytes{0x23, 0x32, 4, 5, 0x34, 0x12, 6, 1, 6, 1, 'L', 'e', 'n', 'z', 5, 1,
                                                  'A', 'f', 't'}));
}

TEST(AlertTextSelection, DisplayLanguageElseEnglishElseFirstElseNothing) {
    struct Case {
        const char* name;
        AlertProcessor::Texts texts;
        uint8_t languageIndex;
        Bytes expected;
    };
    // Index 19 selects sv-SE, while index 5 names a language that neither set of texts contains.
    // "First" means first in key order, not in the order written: ar-AE wins although zh-CN is
    // listed before it. An index beyond the table, such as 200, is treated like a missing
    // language, and with no texts at all the result is empty, without even a length and an
    // encoding byte.
    const std::vector<Case> cases = {
        {"display language", {{"en-US", Text("en")}, {"sv-SE", Text("sv")}}, 19, Text("sv")},
        {"English when the language has none", {{"en-US", Text("en")}, {"sv-SE", Text("sv")}}, 5, Text("en")},
        {"first text without English", {{"zh-CN", Text("zh")}, {"ar-AE", Text("ar")}}, 5, Text("ar")},
        {"index outside the table", {{"en-US", Text("en")}}, 200, Text("en")},
        {"no texts", {}, 0, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AlertProcessor::SelectText(c.texts, c.languageIndex), c.expected) << c.name;
    }
}

TEST_F(ProcessorTest, AlertReplySendsEachAlertAndAnEmptyReplyNothing) {
    auto settings = std::make_shared<FakeSettings>();
    AlertProcessor processor(websocket, settings);

    // The same processor is used for both replies, so the empty one must leave nothing behind that
    // would add to the four frames below.
    processor.Execute(std::make_shared<msg::AlertStatusReply>());
    EXPECT_TRUE(websocket->sent.empty());

    auto reply = std::make_shared<msg::AlertStatusReply>();
    reply->alerts = {Alert(5), Alert(17), Alert(30), Alert(31)};
    processor.Execute(reply);
    ASSERT_EQ(websocket->sent.size(), 4u);
    const std::vector<uint16_t> expected = {5, 17, 30, 31};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(websocket->sent[i].target, nullptr);
        // Byte 4 is the low byte of the alert id. Comparing that byte alone is enough because the
        // ids used here are all below 256.
        EXPECT_EQ(websocket->sent[i].raw.data[4], expected[i]);
    }
}

TEST_F(ProcessorTest, AlertWithoutSettingsStoreIsSentWithEmptyTexts) {
    auto alert = std::make_shared<msg::AlertStatusMessage>(Alert(2));
    alert->alertTexts = {{"en-US", Text("Bilge")}};
    alert->alertLocationTexts = {{"en-US", Text("Aft")}};

    // Without settings there is no display language, and the English fallback is not used either,
    // although both texts have an English form.
    AlertProcessor(websocket, std::weak_ptr<ISettings>()).Execute(alert);

    ASSERT_EQ(websocket->sent.size(), 1u);
    // Eight fixed bytes with the id 2 at position 4, then both texts as length 0 and encoding 1.
    // An empty text still takes its two bytes, so a page can find where the second one starts.
    EXPECT_EQ(websocket->sent[0].raw.data, (Bytes{0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 1}));
}

TEST_F(ProcessorTest, AlertProcessorRefusesOtherMessagesAndSkipsAGoneServer) {
    auto settings = std::make_shared<FakeSettings>();
    AlertProcessor(websocket, settings).Execute(std::make_shared<msg::ReloadClients>());
    EXPECT_TRUE(log.Contains("API-EndPoint: Message is not of typ AlertStatusMessage and not supported in: "
                             "(Broadcast) MFD Status Update from QEL Core to Websocket",
                             "ERROR"));

    // The settings are still there, so the missing server alone has to stop the alert.
    AlertProcessor(std::weak_ptr<IWebsocket>(), settings).Execute(std::make_shared<msg::AlertStatusMessage>(Alert(1)));
    EXPECT_TRUE(websocket->sent.empty());
}

// ---- service provider ----

TEST_F(ProcessorTest, ProviderSeenIsStoredAndAnnouncedWithItsHeartbeat) {
    auto provider = std::make_shared<msg::ServiceProviderMessage>();
    provider->available = true;
    provider->sourceUnit = 0x42;
    // Four different bytes make the order visible: the checksum follows the unit as 0x78, 0x56,
    // 0x34, 0x12. The log line shows the same number in decimal, 305419896.
    provider->configurationChecksum = 0x12345678;

    ServiceProviderHeartbeatProcessor(websocket).Execute(provider);

    EXPECT_TRUE(websocket->IsProviderAvailable());
    EXPECT_EQ(websocket->GetProviderUnit(), 0x42);
    EXPECT_EQ(websocket->GetProviderChecksum(), 0x12345678u);
    ASSERT_EQ(websocket->sent.size(), 1u);
    EXPECT_EQ(websocket->sent[0].target, nullptr);
    EXPECT_EQ(websocket->sent[0].raw.messagetype, Heartbeat::kType);
    EXPECT_EQ(websocket->sent[0].raw.messagecmd, Heartbeat::kCmdServiceProvider);
    EXPECT_EQ(websocket->sent[0].raw.data, (Bytes{0x42, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_TRUE(log.Contains("Sending Service provider Heartbeat: 305419896", "INFO"));
}

TEST_F(ProcessorTest, ProviderLostClearsTheStoredPresenceAndSendsNothing) {
    // The presence is set beforehand, so the false checked below must come from the processor and
    // not from the starting state.
    websocket->SetProviderStatus(1, 2, true);
    auto lost = std::make_shared<msg::ServiceProviderMessage>();
    lost->available = false;
    lost->sourceUnit = 3;
    lost->configurationChecksum = 4;

    ServiceProviderHeartbeatProcessor(websocket).Execute(lost);

    EXPECT_FALSE(websocket->IsProviderAvailable());
    // A loss still overwrites unit and checksum with the values of its message; only the presence
    // flag tells whether they belong to a provider that is there.
    EXPECT_EQ(websocket->GetProviderUnit(), 3);
    EXPECT_EQ(websocket->GetProviderChecksum(), 4u);
    EXPECT_TRUE(websocket->sent.empty());
}

TEST_F(ProcessorTest, ProviderProcessorRefusesOtherMessagesAndSkipsAGoneServer) {
    ServiceProviderHeartbeatProcessor(websocket).Execute(std::make_shared<msg::ReloadClients>());
    EXPECT_TRUE(log.Contains("Message is not of typ ServiceProviderMessage", "ERROR"));

    auto provider = std::make_shared<msg::ServiceProviderMessage>();
    provider->available = true;
    ServiceProviderHeartbeatProcessor(std::weak_ptr<IWebsocket>()).Execute(provider);
    EXPECT_TRUE(websocket->sent.empty());
    // The flag still has its starting value: neither the refused message nor the processor without
    // a server has written to it.
    EXPECT_FALSE(websocket->IsProviderAvailable());
}

// ---- reload ----

TEST_F(ProcessorTest, ReloadOrderGoesToEveryPage) {
    ReloadProcessor(websocket).Execute(std::make_shared<msg::ReloadClients>());

    ASSERT_EQ(websocket->sent.size(), 1u);
    EXPECT_EQ(websocket->sent[0].target, nullptr);
    EXPECT_EQ(websocket->sent[0].raw.messagetype, ClientControlCmdMessage::kType);
    EXPECT_EQ(websocket->sent[0].raw.messagecmd, ClientControlCmdMessage::kCmdReload);
    EXPECT_TRUE(websocket->sent[0].raw.data.empty());
    EXPECT_TRUE(log.Contains("Force reload web socket clients", "DEBUG"));
}

TEST_F(ProcessorTest, ReloadProcessorRefusesOtherMessagesAndSkipsAGoneServer) {
    // The other tests use ReloadClients as the foreign message, but here it is the supported one,
    // so a different type is needed.
    ReloadProcessor(websocket).Execute(std::make_shared<msg::AlertsRequestMessage>());
    EXPECT_TRUE(log.Contains("Message is not supported", "INFO"));
    // Has to be checked before the next call, because that call writes this very line.
    EXPECT_FALSE(log.Contains("Force reload web socket clients"));

    ReloadProcessor(std::weak_ptr<IWebsocket>()).Execute(std::make_shared<msg::ReloadClients>());
    // The order is logged even when there is no server left to send it to.
    EXPECT_TRUE(log.Contains("Force reload web socket clients", "DEBUG"));
    EXPECT_TRUE(websocket->sent.empty());
}

// ---- the adapter ----

TEST_F(ProcessorTest, AdapterAcceptsTheSixWebBoundTypesAndRunsTheirProcessors) {
    // The way from the core to the pages does not need the core gateway, so an empty pointer is
    // enough here.
    auto adapter = std::make_shared<gateway::QelCoreWebsocketAdapter>(std::weak_ptr<core::gateway::IQelCoreGateway>());
    auto settings = std::make_shared<FakeSettings>();
    adapter->Init(websocket, settings);

    using base::gateway::TypeNameOf;
    EXPECT_EQ(adapter->GetAdapterId(), core::gateway::kWebsocketAdapterId);
    EXPECT_EQ(adapter->GetMessageTypes(),
              (base::gateway::TypeNameSet{TypeNameOf<msg::MfdStatusUpdateMessage>(),
                                          TypeNameOf<msg::MfdStatusUpdateReply>(),
                                          TypeNameOf<msg::ServiceProviderMessage>(), TypeNameOf<msg::ReloadClients>(),
                                          TypeNameOf<msg::AlertStatusMessage>(), TypeNameOf<msg::AlertStatusReply>()}));

    auto update = std::make_shared<msg::MfdStatusUpdateMessage>();
    update->updates = {Entry(0, 1)};
    auto reply = std::make_shared<msg::MfdStatusUpdateReply>();
    // A page has to be connected and its id used, otherwise the reply would be dropped and one of
    // the six frames would be missing.
    reply->requestId = websocket->Connect()->clientId;
    reply->updates = {Entry(1, 2)};
    auto provider = std::make_shared<msg::ServiceProviderMessage>();
    provider->available = true;
    auto alerts = std::make_shared<msg::AlertStatusReply>();
    alerts->alerts = {Alert(8)};
    adapter->Receive(update);
    adapter->Receive(reply);
    adapter->Receive(provider);
    adapter->Receive(std::make_shared<msg::ReloadClients>());
    adapter->Receive(std::make_shared<msg::AlertStatusMessage>(Alert(7)));
    adapter->Receive(alerts);

    // Pairs of type and command are enough to tell which processor ran. They stand in the order of
    // the Receive calls and are read right after the last one, so the adapter has to run its
    // processors within Receive.
    std::vector<std::pair<int, int>> frames;
    for (const auto& sent : websocket->sent) {
        frames.emplace_back(sent.raw.messagetype, sent.raw.messagecmd);
    }
    EXPECT_EQ(frames, (std::vector<std::pair<int, int>>{
                          {0x10, 0}, {0x10, 1}, {0x30, 0}, {0x70, 1}, {0x51, 1}, {0x51, 1}}));

    // A type outside the accepted set has no processor: the adapter logs an error and the frame
    // count stays at six.
    adapter->Receive(std::make_shared<msg::AlertsRequestMessage>());
    EXPECT_TRUE(log.Contains("No message processor found!", "ERROR"));
    EXPECT_EQ(websocket->sent.size(), 6u);
}

}  // namespace
}  // namespace qel::core::ws::test
