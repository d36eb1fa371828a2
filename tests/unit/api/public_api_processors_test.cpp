// The public gRPC adapter and its processors against the real end point (not serving) with a
// recording core adapter: core messages become stream messages, answers of waiting calls, channel
// information of the API configuration, the checksum gate and resets of the end point.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/gateway/messages.h"
#include "core/api/gateway/alert_processor.h"
#include "core/api/gateway/message_wrapper.h"
#include "core/api/gateway/qel_core_grpc_adapter.h"
#include "core/api/grpc/public/api_end_point.h"
#include "core/api/grpc/public/gateway/channel_configuration_processor.h"
#include "core/api/grpc/public/gateway/mfd_status_update_processor.h"
#include "core/api/grpc/public/gateway/settings_processor.h"
#include "support/fake_call_data.h"
#include "support/fake_core_api_adapter.h"
#include "support/fake_json_reader.h"
#include "support/log_capture.h"

namespace qel::test {
namespace {

namespace api = core::api;
namespace gw = core::api::gateway;
namespace msg = base::gateway::messages;
namespace v1 = protocol::qel::api::v1;

// Client lookup and fake calls share this peer, so the calls belong to the client under test.
constexpr const char* kProcessorPeer = "ipv4:127.0.0.1:40000";

// Two adapters stand on either side of the end point. Tests feed core messages into _adapter,
// while whatever the end point asks of the core ends up in _core, which only records it. A
// configuration request is therefore never answered unless a test delivers the reply itself.
class PublicApiProcessorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Channel 2 belongs to both clients and is the last one in each list, which the channel
        // configuration test uses. The master checksum 7 is what the checksum gate is compared
        // with.
        _reader->document = nlohmann::json::parse(R"({"apiGuid": "g", "masterChecksum": 7, "clients": [
            {"clientGuid": "a", "channels": [{"channelIdentifier": 1}, {"channelIdentifier": 2}]},
            {"clientGuid": "b", "channels": [{"channelIdentifier": 2}]}]})");
        _endPoint->CreateConfiguration(_core, {}, _reader);
        // Loads the clients now, so that tests which never reset the end point still find them,
        // and so that this read falls before the baseline taken by the checksum test.
        _endPoint->GetConfiguration()->ReloadConfiguration();
        _adapter->Init(_endPoint);
        // The end point hands out a weak pointer. Holding the locked one keeps the client alive
        // and lets a test compare its identity after a reset.
        _client = _endPoint->GetApiClient(kProcessorPeer).lock();
        _client->SetNotificationStream(_stream);
    }

    // Goes straight into the adapter without a gateway or a queue, so the effects can be checked
    // on the next line.
    void Deliver(std::shared_ptr<msg::IQelCoreMessage> message) { _adapter->Receive(std::move(message)); }

    // The stream messages queued for the client, unwrapped.
    std::vector<v1::MessageWrapper> Queued() {
        std::vector<v1::MessageWrapper> queued;
        // Reading empties the queue: a second call returns only what was queued since the first.
        // Tests rely on this to look at one delivery at a time.
        while (!_client->IsQueueEmpty()) {
            v1::MessageWrapper wrapper;
            _client->GetQueueFrontAndPop().UnpackTo(&wrapper);
            queued.push_back(wrapper);
        }
        return queued;
    }

    // Each reset of the end point posts one such request, so this count stands for the number of
    // resets. It grows over the whole test and is never cleared.
    size_t ConfigurationRequests() { return _core->PostedOf<msg::ChannelConfigurationRequest>().size(); }

    std::shared_ptr<base::uv::Loop> _loop = base::uv::Loop::Create();
    std::shared_ptr<FakeJsonReader> _reader = std::make_shared<FakeJsonReader>();
    std::shared_ptr<FakeCoreApiAdapter> _core = std::make_shared<FakeCoreApiAdapter>(core::gateway::kPublicGrpcAdapterId);
    std::shared_ptr<api::ApiEndPoint> _endPoint = std::make_shared<api::ApiEndPoint>(_loop, "127.0.0.1");
    // The gateway pointer is empty on purpose: these tests only use the receiving direction of the
    // adapter.
    std::shared_ptr<gw::QelCoreGrpcAdapter> _adapter = std::make_shared<gw::QelCoreGrpcAdapter>(
        std::weak_ptr<core::gateway::IQelCoreGateway>());
    std::shared_ptr<api::IApiClient> _client;
    // Id "50" with the stream flag set. Replies carrying this id are answered on the stream
    // itself, without it being added as a waiting call.
    std::shared_ptr<FakeCallData> _stream = std::make_shared<FakeCallData>("50", true, kProcessorPeer);
};

TEST_F(PublicApiProcessorsTest, AdapterAcceptsTheEightTypesWithAProcessorEach) {
    LogCapture logs;
    using base::gateway::TypeNameOf;
    for (auto type : {TypeNameOf<msg::MfdStatusUpdateMessage>(), TypeNameOf<msg::MfdStatusUpdateReply>(),
                      TypeNameOf<msg::ChannelConfigurationReply>(), TypeNameOf<msg::ServiceProviderMessage>(),
                      TypeNameOf<msg::SettingReplyMessage>(), TypeNameOf<msg::GraphicsReloadedMessage>(),
                      TypeNameOf<msg::AlertStatusMessage>(), TypeNameOf<msg::AlertStatusReply>()}) {
        EXPECT_TRUE(_adapter->AcceptsType(type)) << type;
        EXPECT_EQ(_adapter->GetMessageTypes().count(type), 1u);
    }
    // Messages without content are enough here, since only the lookup of a processor is checked.
    Deliver(std::make_shared<msg::MfdStatusUpdateMessage>());
    Deliver(std::make_shared<msg::GraphicsReloadedMessage>());
    EXPECT_FALSE(logs.Contains("No message processor found!"));
}

TEST_F(PublicApiProcessorsTest, AlertTextsKeepTheLowByteOfEachCharacterAsUtf8) {
    struct Case {
        std::vector<uint8_t> raw;
        std::string text;
    };
    // The first two bytes are skipped, then the low byte of each pair becomes one character. In
    // the third case the pair FF 01 gives U+00FF, written as C3 BF, with the high byte 01 ignored,
    // and the single 7F left at the end still counts as a character. Input of two bytes or fewer
    // gives an empty text.
    const Case cases[] = {
        {{0x0A, 0x00, 0x41, 0x00, 0x42, 0x00}, "AB"},
        {{0x0A, 0x00, 0xE9, 0x00}, "\xC3\xA9"},
        {{0x0A, 0x00, 0xFF, 0x01, 0x7F}, "\xC3\xBF\x7F"},
        {{0x0A, 0x00}, ""},
        {{0x0A}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gw::AlertProcessor::DecodeText(c.raw), c.text);
    }
}

// Follows one alert from the core message to the stream. Numbers the API enum does not declare
// turn into its "data not available" value, while declared ones pass through, such as category 14.
TEST_F(PublicApiProcessorsTest, AlertsReachTheStreamsSubscribedToAlertsWithUndeclaredValuesMapped) {
    msg::AlertStatusMessage alert;
    alert.alertId = 513;
    alert.alertType = 10;      // undeclared
    alert.alertCategory = 14;  // declared
    alert.alertState = 200;    // undeclared
    alert.alertSource = 3;
    alert.alertSystem = 4;
    alert.alertSubSystem = 5;
    alert.alertOccurrenceNumber = 6;
    alert.alertPriority = 7;
    alert.enabled = 2;
    // Dutch is listed first here, yet the checks below expect en-US at index 0: the order of this
    // list is not the order on the stream.
    alert.alertTexts = {{"nl-NL", {0, 0, 'B', 0}}, {"en-US", {0, 0, 'A', 0}}};
    alert.alertLocationTexts = {{"en-US", {0, 0, 'L', 0}}};

    // Each delivery gets its own copy, so the local alert can be changed and sent again later.
    Deliver(std::make_shared<msg::AlertStatusMessage>(alert));
    EXPECT_TRUE(Queued().empty()) << "not subscribed to alerts";

    // A subscription works from the next message on. The alert delivered before it is not sent
    // afterwards, which is why one message is expected and not two.
    _client->AddSubscriptionType(v1::SUBSCRIPTION_TYPE_ALERTS);
    Deliver(std::make_shared<msg::AlertStatusMessage>(alert));
    auto queued = Queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].messagetype(), v1::MESSAGE_TYPE_ALERT_UPDATE);
    v1::AlertStatus status;
    ASSERT_TRUE(queued[0].message().UnpackTo(&status));
    EXPECT_EQ(status.alertid(), 513u);
    EXPECT_EQ(status.alerttype(), v1::ALERT_TYPE_DATA_NOT_AVAILABLE);
    EXPECT_EQ(status.alertcategory(), v1::ALERT_CATEGORY_DATA_OUT_OF_RANGE);
    EXPECT_EQ(status.alertstate(), v1::ALERT_STATE_DATA_NOT_AVAILABLE);
    EXPECT_EQ(status.alertsource(), 3u);
    EXPECT_EQ(status.alertsystem(), 4u);
    EXPECT_EQ(status.alertsubsystem(), 5u);
    EXPECT_EQ(status.alertoccurrencenumber(), 6u);
    EXPECT_EQ(status.alertpriority(), 7u);
    EXPECT_FALSE(status.enabled()) << "only 1 means enabled";
    ASSERT_EQ(status.alerttext_size(), 2);
    EXPECT_EQ(status.alerttext(0).language(), "en-US");
    EXPECT_EQ(status.alerttext(0).text(), "A");
    EXPECT_EQ(status.alerttext(1).text(), "B");
    ASSERT_EQ(status.alertlocationtext_size(), 1);
    EXPECT_EQ(status.alertlocationtext(0).text(), "L");

    auto reply = std::make_shared<msg::AlertStatusReply>();
    // A reply without alerts queues nothing, not even an empty message.
    Deliver(reply);
    EXPECT_TRUE(Queued().empty());
    // Unlike 200 above, 253 is a declared state and must come out as the reserved value.
    alert.alertState = 253;
    // Both entries are copies, so changing the id of the second leaves the first at 513. The reply
    // gives one stream message per alert, in the order of the list.
    reply->alerts = {alert, alert};
    reply->alerts[1].alertId = 9;
    Deliver(reply);
    queued = Queued();
    ASSERT_EQ(queued.size(), 2u);
    // Unpacking replaces the former content of status, so the object can be used again.
    queued[1].message().UnpackTo(&status);
    EXPECT_EQ(status.alertid(), 9u);
    EXPECT_EQ(status.alertstate(), v1::ALERT_STATE_RESERVED);
}

// The processor remembers the last checksum it was told, apart from the gate value in the
// configuration. A reset happens when the reported checksum differs from the remembered one, or
// when the provider is lost.
TEST_F(PublicApiProcessorsTest, ServiceProviderSetsTheChecksumGateAndResetsOnChangeOrLoss) {
    auto report = [this](bool available, uint32_t checksum) {
        auto provider = std::make_shared<msg::ServiceProviderMessage>();
        provider->available = available;
        provider->configurationChecksum = checksum;
        Deliver(provider);
    };
    auto configuration = _endPoint->GetConfiguration();
    // SetUp has already read the file once, so only the difference from here on is counted.
    const int readsBefore = _reader->reads;
    report(true, 7);
    EXPECT_EQ(ConfigurationRequests(), 1u) << "a first checksum other than 0 resets";
    // A reset clears the gate to 0, so the reported checksum has to be set after it. In the other
    // order the gate would read 0 here.
    EXPECT_EQ(configuration->GetSystemConfigurationChecksum(), 7u);
    EXPECT_FALSE(configuration->IsChecksumMismatch());

    report(true, 7);
    EXPECT_EQ(ConfigurationRequests(), 1u) << "the same checksum only sets the gate";
    EXPECT_EQ(configuration->GetSystemConfigurationChecksum(), 7u);

    // 8 differs from the remembered 7, which resets, and also from the master checksum 7 of the
    // document, which makes it a mismatch.
    report(true, 8);
    EXPECT_EQ(ConfigurationRequests(), 2u);
    EXPECT_EQ(configuration->GetSystemConfigurationChecksum(), 8u);
    EXPECT_TRUE(configuration->IsChecksumMismatch());

    // The second loss changes nothing in the report but resets again, taking the count from 2 to
    // 4.
    report(false, 8);
    report(false, 8);
    EXPECT_EQ(ConfigurationRequests(), 4u) << "every loss resets";
    EXPECT_EQ(configuration->GetSystemConfigurationChecksum(), 0u);
    // The loss set the gate to 0 but did not forget the 8, so the return compares as equal: the
    // gate is restored without a reset.
    report(true, 8);
    EXPECT_EQ(ConfigurationRequests(), 4u) << "back with the kept checksum";
    EXPECT_EQ(configuration->GetSystemConfigurationChecksum(), 8u);
    // The four reads are the first report, the change to 8 and the two losses.
    EXPECT_EQ(_reader->reads - readsBefore, 4) << "each reset reads the configuration file again";
}

TEST_F(PublicApiProcessorsTest, GraphicsReloadResetsTheEndPoint) {
    // Both values are set by hand so that the reset has something to clear. Without them the
    // checks for 0 and for no type would pass even if nothing happened.
    _endPoint->GetConfiguration()->SetSystemConfigurationChecksum(7);
    _endPoint->GetConfiguration()->SetChannelType(1, 0);
    Deliver(std::make_shared<msg::GraphicsReloadedMessage>());
    EXPECT_EQ(ConfigurationRequests(), 1u);
    EXPECT_EQ(_endPoint->GetConfiguration()->GetSystemConfigurationChecksum(), 0u);
    EXPECT_FALSE(_endPoint->GetConfiguration()->GetChannelType(1).has_value());
    EXPECT_EQ(_client, _endPoint->GetApiClient(kProcessorPeer).lock()) << "clients stay";
}

// Sends three entries to show how they are matched: an id too large for 16 bits, a normal one, and
// a repeated one.
TEST_F(PublicApiProcessorsTest, ChannelConfigurationFillsTheClientsChannelsAndTypes) {
    auto reply = std::make_shared<msg::ChannelConfigurationReply>();
    msg::ChannelConfigurationEntry entry;
    entry.name = "wrapped";
    // 65537 is 0x10001, whose low 16 bits are 1. Cutting the id down before comparing would give
    // channel 1 this name and type.
    entry.channelId = 65537;  // matches nothing, not even channel 1
    entry.channelType = 3;
    reply->channels.push_back(entry);
    entry.name = "Pump";
    entry.channelId = 2;
    entry.channelType = 0;
    // Here the value is cut down: 0x10001 keeps its low 16 bits and becomes 1.
    entry.channelSettingType = 0x10001;
    entry.dataType = 9;
    reply->channels.push_back(entry);
    // Only the name changes, so this is a second entry for channel 2. The checks expect "Pump",
    // meaning the first entry for a channel wins.
    entry.name = "second entry of 2";
    reply->channels.push_back(entry);
    Deliver(reply);

    auto configuration = _endPoint->GetConfiguration();
    // Channel 2 is in both lists, so one entry has to fill the channel of each client.
    for (const char* key : {"a", "b"}) {
        const api::ClientChannels& channels = *configuration->GetClient(key);
        const api::ClientChannel& pump = channels.back();
        EXPECT_EQ(pump.name, "Pump") << key;
        EXPECT_EQ(pump.channelType, 0);
        EXPECT_EQ(pump.pulseSwitchingMode, 1) << "the low 16 bits";
        EXPECT_EQ(pump.dataItemFormat, 9);
    }
    // Channel 1 got no matching entry and keeps its empty name, and below also has no type.
    EXPECT_EQ(configuration->GetClient("a")->front().name, "");
    EXPECT_TRUE(configuration->IsChannelOfType(2, 0));
    EXPECT_FALSE(configuration->GetChannelType(1).has_value());
}

// Checks the conversion of rows first, by calling it directly, and then the routing of the reply
// by its request id.
TEST_F(PublicApiProcessorsTest, SettingsGoToTheCallThatAskedByExactTitle) {
    auto row = [](std::string title, std::string symbol, std::vector<std::string> choices) {
        core::SettingsRow r;
        r.title = std::move(title);
        r.currentSetting = {symbol, symbol + " text", true, true};
        for (const auto& choice : choices) {
            r.possibleChoices.push_back({choice, choice + " text"});
        }
        return r;
    };
    auto reply = std::make_shared<msg::SettingReplyMessage>();
    // Only exact titles fill a field: "speed" and "Screensaver" have to stay unset. The two
    // "Depth" rows bring two choices and one, which gives three, with "fa" last.
    reply->rows = {row("Depth", "m", {"m", "ft"}), row("speed", "kn", {}), row("VolumeRate", "lph", {"lph"}),
                   row("Depth", "m", {"fa"}), row("Screensaver", "on", {})};

    const v1::Settings settings = gw::SettingsProcessor::MakeSettings(reply->rows);
    EXPECT_EQ(settings.depth().title(), "Depth");
    EXPECT_EQ(settings.depth().currentsetting().symbol(), "m");
    EXPECT_EQ(settings.depth().currentsetting().description(), "m text");
    ASSERT_EQ(settings.depth().possiblechoices_size(), 3) << "a repeated title adds its choices";
    EXPECT_EQ(settings.depth().possiblechoices(2).symbol(), "fa");
    EXPECT_EQ(settings.volumerate().currentsetting().symbol(), "lph");
    EXPECT_FALSE(settings.has_speed()) << "titles are compared exactly";
    EXPECT_FALSE(settings.has_screensaver());

    // A waiting GetSettings call gets the Settings themselves.
    auto call = std::make_shared<FakeCallData>("60", false, kProcessorPeer);
    _client->AddWaitingCallData(call);
    reply->requestId = "60";
    Deliver(reply);
    // One response, packed as Settings without a wrapper, because the call is not a stream.
    ASSERT_EQ(call->responses.size(), 1u);
    EXPECT_TRUE(call->responses[0].Is<v1::Settings>());
    EXPECT_EQ(call->wakeUps, 1);

    // The notification stream gets them wrapped; an answer nobody waits for is dropped.
    reply->requestId = "50";
    // The same reply under the id of the notification stream. It lands in the responses of the
    // stream and not in the queue of the client, so it is read from _stream here.
    Deliver(reply);
    ASSERT_EQ(_stream->responses.size(), 1u);
    v1::MessageWrapper wrapper;
    ASSERT_TRUE(_stream->responses[0].UnpackTo(&wrapper));
    EXPECT_EQ(wrapper.messagetype(), v1::MESSAGE_TYPE_SETTINGS);
    EXPECT_TRUE(wrapper.message().Is<v1::Settings>());
    // Call "60" was taken off the waiting list when it was answered, so a second reply under its
    // id finds nobody and the count stays at 1.
    reply->requestId = "60";
    Deliver(reply);
    EXPECT_EQ(call->responses.size(), 1u);
}

// Builds an update with a fixed dimmer level and signal value whatever the type is, so that a test
// can see each type pick its own field.
msg::MfdStatusUpdate Update(uint8_t type, uint16_t channel, uint8_t state, uint8_t flags = 0, uint8_t second = 0) {
    msg::MfdStatusUpdate update;
    update.channelType = type;
    update.channelId = channel;
    update.state = state;
    update.flags = flags;
    update.reservedState = second;
    update.dimmerLevel = 455;
    // The field is unsigned, so -12 is stored as 4294967284. The signal value message has to turn
    // it back into -12.
    update.signalValue = static_cast<uint32_t>(-12);
    return update;
}

// Bit 0 is on, bit 1 is err1ft, bit 3 is err2uc and bit 7 is unavailable. 0x8B has exactly these
// four bits set, and 0x04 sets a bit that belongs to none of them.
TEST_F(PublicApiProcessorsTest, StatusBytesGiveTheFourFlags) {
    struct Case {
        uint8_t byte;
        bool on, err1, err2, unavailable;
    };
    for (const Case& c : {Case{0x8B, true, true, true, true}, Case{0x04, false, false, false, false},
                          Case{0x01, true, false, false, false}, Case{0x80, false, false, false, true}}) {
        const v1::Status status = gw::MfdStatusUpdateProcessor::StatusOf(c.byte);
        // The cast makes a failure print the byte as a number instead of a character.
        EXPECT_EQ(status.on(), c.on) << int(c.byte);
        EXPECT_EQ(status.err1ft(), c.err1);
        EXPECT_EQ(status.err2uc(), c.err2);
        EXPECT_EQ(status.unavailable(), c.unavailable);
    }
}

// Runs one message with seven updates through the subscription filter and the type switch, then
// checks which status byte each type is built from.
TEST_F(PublicApiProcessorsTest, StatusChangesReachTheStreamsOfTheirChannelByType) {
    LogCapture logs;
    _client->AddChannelSubscription(1);
    _client->AddChannelSubscription(2);
    auto message = std::make_shared<msg::MfdStatusUpdateMessage>();
    // The first four updates are sent. The fifth is for channel 3, which has no subscription, and
    // the sixth has the unknown type 2, which stops the message. The seventh is therefore never
    // sent, although its type and channel would be accepted.
    message->updates = {Update(0, 1, 0x01, 0x80), Update(1, 2, 0x80), Update(3, 1, 0x00, 0x03),
                        Update(5, 2, 0x00, 0x08), Update(0, 3, 0x01), Update(2, 1, 0x01), Update(0, 2, 0x01)};
    Deliver(message);
    auto queued = Queued();
    ASSERT_EQ(queued.size(), 4u) << "channel 3 is not subscribed; the unknown type ends the message";
    // The number in the log is the channel of the rejected update, not its type, which was 2.
    EXPECT_TRUE(logs.Contains("Stream with unknown channel type. 1", "INFO"));

    v1::ChannelStatusUpdatePulse pulse;
    EXPECT_EQ(queued[0].messagetype(), v1::MESSAGE_TYPE_CHANNEL_STATUS_PULSE);
    ASSERT_TRUE(queued[0].message().UnpackTo(&pulse));
    // State is 0x01 and flags are 0x80 in this update. On without unavailable can only come from
    // the state.
    EXPECT_TRUE(pulse.status().on());
    EXPECT_FALSE(pulse.status().unavailable()) << "the pulse status comes from the state byte";

    v1::ChannelStatusUpdateMomentary momentary;
    EXPECT_EQ(queued[1].messagetype(), v1::MESSAGE_TYPE_CHANNEL_STATUS_MOMENTARY);
    ASSERT_TRUE(queued[1].message().UnpackTo(&momentary));
    EXPECT_EQ(momentary.channelidentifier(), 2u);
    EXPECT_TRUE(momentary.status().unavailable()) << "an unavailable momentary channel is reported as such";

    v1::ChannelStatusUpdateDimmer dimmer;
    EXPECT_EQ(queued[2].messagetype(), v1::MESSAGE_TYPE_CHANNEL_STATUS_DIMMER);
    ASSERT_TRUE(queued[2].message().UnpackTo(&dimmer));
    // The state is 0 here and the flags are 0x03, so for a dimmer both bits come from the flags.
    // The level 455 is passed on unchanged.
    EXPECT_TRUE(dimmer.status().on());
    EXPECT_TRUE(dimmer.status().err1ft());
    EXPECT_EQ(dimmer.value(), 455u);

    v1::ChannelStatusUpdateSignalValue signal;
    EXPECT_EQ(queued[3].messagetype(), v1::MESSAGE_TYPE_CHANNEL_STATUS_SIGNAL_VALUE);
    ASSERT_TRUE(queued[3].message().UnpackTo(&signal));
    // A signal value also reads the flags: 0x08 gives err2uc while the state is 0.
    EXPECT_TRUE(signal.status().err2uc());
    EXPECT_EQ(signal.value(), -12);
    // This test delivers no channel configuration, and the format is then the generic one.
    EXPECT_EQ(signal.dataitemformat(), v1::DATA_ITEM_FORMAT_GENERIC);
}

// A status reply goes to the call with its request id whatever the subscriptions are: none is made
// in this test.
TEST_F(PublicApiProcessorsTest, StatusReplyAnswersTheWaitingCallAndWakesItUnlessATypeIsUnknown) {
    LogCapture logs;
    auto call = std::make_shared<FakeCallData>("61", false, kProcessorPeer);
    auto reply = std::make_shared<msg::MfdStatusUpdateReply>();
    reply->requestId = "61";
    reply->updates = {Update(1, 2, 0x81)};
    // The call exists but is not registered yet, so the reply is logged and dropped. It is not
    // kept for later, which is why it is delivered again below.
    Deliver(reply);
    EXPECT_TRUE(logs.Contains("Could not find sleeping call data object", "INFO"));

    _client->AddWaitingCallData(call);
    Deliver(reply);
    ASSERT_EQ(call->responses.size(), 1u);
    v1::ChannelStatusUpdateMomentary momentary;
    ASSERT_TRUE(call->responses[0].UnpackTo(&momentary)) << "a unary call gets the update itself";
    EXPECT_TRUE(momentary.status().on());
    EXPECT_TRUE(momentary.status().unavailable());
    EXPECT_EQ(call->wakeUps, 1);

    auto second = std::make_shared<FakeCallData>("62", false, kProcessorPeer);
    _client->AddWaitingCallData(second);
    reply->requestId = "62";
    // The first update is stored as a response, then the unknown type 2 ends the reply before the
    // wake-up. The call holds one response and has not been woken.
    reply->updates = {Update(0, 1, 0x01), Update(2, 1, 0x01)};
    Deliver(reply);
    EXPECT_EQ(second->responses.size(), 1u);
    EXPECT_EQ(second->wakeUps, 0);
    EXPECT_TRUE(logs.Contains("Reply with unknown channel type. 1", "INFO"));

    // The stream's own request is answered with wrapped updates, one per channel.
    reply->requestId = "50";
    reply->updates = {Update(0, 1, 0x01), Update(3, 2, 0x01)};
    Deliver(reply);
    // Two updates give two responses but a single wake-up, which comes after the whole reply has
    // been added.
    ASSERT_EQ(_stream->responses.size(), 2u);
    v1::MessageWrapper wrapper;
    ASSERT_TRUE(_stream->responses[1].UnpackTo(&wrapper));
    EXPECT_EQ(wrapper.messagetype(), v1::MESSAGE_TYPE_CHANNEL_STATUS_DIMMER);
    EXPECT_EQ(_stream->wakeUps, 1);
}

TEST_F(PublicApiProcessorsTest, WrapperTypeFollowsThePackedMessage) {
    EXPECT_EQ(gw::MakeMessageWrapper(v1::ChannelStatusUpdateSignalValue()).messagetype(),
              v1::MESSAGE_TYPE_CHANNEL_STATUS_SIGNAL_VALUE);
    EXPECT_EQ(gw::MakeMessageWrapper(v1::Settings()).messagetype(), v1::MESSAGE_TYPE_SETTINGS);
    // KeepAlive has no message type of its own, so the type stays 0, while the message itself is
    // still packed and can be recognised by its Any type.
    EXPECT_EQ(gw::MakeMessageWrapper(v1::KeepAlive()).messagetype(), 0);
    EXPECT_TRUE(gw::MakeMessageWrapper(v1::KeepAlive()).message().Is<v1::KeepAlive>());
}

TEST_F(PublicApiProcessorsTest, ProcessorsGivenAnotherTypeOnlyLog) {
    LogCapture logs;
    // A request type that none of the three processors handles. They are called directly, without
    // the adapter choosing one by type.
    auto other = std::make_shared<msg::AlertsRequestMessage>();
    gw::AlertProcessor(_endPoint).Execute(other);
    gw::SettingsProcessor(_endPoint).Execute(other);
    gw::ChannelConfigurationProcessor(_endPoint).Execute(other);
    // The log texts are compared literally, spelling included, so a change of wording in a
    // processor has to be made here too.
    EXPECT_TRUE(logs.Contains("API-EndPoint: Message is not of typ AlertStatusMessage and not supported in: GRPC Alert processor", "ERROR"));
    EXPECT_TRUE(logs.Contains("API-EndPoint: Message is not of typ SettingsReply and not supported in: GRPC Settings processor", "ERROR"));
    // The channel configuration processor reports the same case as INFO, unlike the other two.
    EXPECT_TRUE(logs.Contains("Message is not supported", "INFO"));
    EXPECT_TRUE(Queued().empty());

    // With the end point gone nothing is sent and nothing fails.
    gw::AlertProcessor orphan{std::weak_ptr<api::IApiEndPoint>()};
    // Returning normally is the whole check. The orphan is built with braces because round
    // brackets would make that line a function declaration.
    orphan.Execute(std::make_shared<msg::AlertStatusMessage>());
}

}  // namespace
}  // namespace qel::test
