// The public API's commands run against the real end point (serving on a loopback port, so that
// its timers exist) with a recording core adapter: key and channel checks, what each command posts
// to the core, what it replies, and the momentary auto-release.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/gateway/messages.h"
#include "base/stranger_budget.h"
#include "core/api/grpc/public/api_end_point.h"
#include "core/api/grpc/public/call_cmd/get_api_key.h"
#include "core/api/grpc/public/call_cmd/get_channel_dimmer.h"
#include "core/api/grpc/public/call_cmd/get_channel_momentary.h"
#include "core/api/grpc/public/call_cmd/get_channel_pulse.h"
#include "core/api/grpc/public/call_cmd/get_channel_signal_value.h"
#include "core/api/grpc/public/call_cmd/get_configuration.h"
#include "core/api/grpc/public/call_cmd/get_notification_stream.h"
#include "core/api/grpc/public/call_cmd/get_settings.h"
#include "core/api/grpc/public/call_cmd/set_alert_acknowledge.h"
#include "core/api/grpc/public/call_cmd/set_alert_enable_disable.h"
#include "core/api/grpc/public/call_cmd/set_channel_dimmer.h"
#include "core/api/grpc/public/call_cmd/set_channel_momentary.h"
#include "core/api/grpc/public/call_cmd/set_channel_pulse.h"
#include "core/api/grpc/public/call_cmd/set_keep_alive.h"
#include "core/api/grpc/public/gateway/channel_configuration_processor.h"
#include "core/izero_conf_handler.h"
#include "support/fake_call_data.h"
#include "support/fake_core_api_adapter.h"
#include "support/fake_json_reader.h"
#include "support/fake_system_time.h"
#include "support/log_capture.h"
#include "support/loop_runner.h"
#include "support/time_scale.h"

namespace qel::test {
namespace {

namespace api = core::api;
namespace cmd = core::api::call_cmd;
namespace msg = base::gateway::messages;
namespace v1 = protocol::qel::api::v1;
using namespace std::chrono_literals;
using google::protobuf::Empty;

constexpr const char* kPeer = "ipv4:127.0.0.1:40000";

// Stands in for the network announcer: announcements are kept in the order they were made and
// nothing goes out on the network. The browse callbacks are dropped, so neither success nor
// failure is ever reported to whoever registered them.
class RecordingZeroConf : public core::IZeroConfHandler {
public:
    void Start() override {}
    void Stop() override {}
    void ReloadConfigs() override {}
    void AddConfigEntry(const core::ZeroConfHandlerConfigEntry& entry) override { entries.push_back(entry); }
    void AddServiceBrowser(const std::string&, const std::string&, core::BrowseSuccessFunction,
                           core::BrowseFailureFunction) override {}
    std::vector<core::ZeroConfHandlerConfigEntry> entries;
};

// Client "a" may use channels 1 (pulse), 2 (momentary), 3 (dimmer), 4 (signal value) and 5 (pulse,
// set/reset switching); client "b" channel 9. The bus master reports the file's checksum 7.
const char* kConfiguration = R"({
    "apiGuid": "guid-1", "masterChecksum": 7,
    "clients": [
        {"clientGuid": "a", "channels": [
            {"channelIdentifier": 1, "misc": "deck", "minValueHint": -1, "maxValueHint": 9,
             "displayName": [{"symbol": "nl", "description": "Licht"}, {"symbol": "en", "description": "Light"}]},
            {"channelIdentifier": 2}, {"channelIdentifier": 3}, {"channelIdentifier": 4}, {"channelIdentifier": 5}]},
        {"clientGuid": "b", "channels": [{"channelIdentifier": 9}]}
    ]})";

// Holds a serving end point with fakes around it. Most tests skip gRPC and call a command's
// DoProcess through Run, then look in three places: the returned Result and reply, the messages in
// the adapter's posted list, and the state left on the client or the end point. The loop stands
// still unless a test runs it, so timers fire just when a test lets them.
class PublicApiCommandsTest : public ::testing::Test {
protected:
    // The order matters: the clock, configuration and budget are handed over before Start, and the
    // channel types are loaded after it, as the core's answer would be. A test then begins with
    // client "a" allowed on channels 1 to 5, a known type for each, and a checksum that Key()
    // matches.
    void SetUp() override {
        _reader->document = nlohmann::json::parse(kConfiguration);
        _endPoint->SetTimeProvider(_time);
        _endPoint->CreateConfiguration(_adapter, _zeroConf, _reader);
        _endPoint->SetStrangerBudget(_budget);
        // Port 0 lets the system pick a free port, so that test runs side by side do not collide;
        // GetPort tells which one it became.
        _endPoint->Start(0);
        auto reply = std::make_shared<msg::ChannelConfigurationReply>();
        // Each tuple is channel id, channel type and setting type. Types 0, 1, 3 and 5 come out as
        // pulse, momentary, dimmer and signal value. Setting type 1 on channel 5 turns its pulse
        // switching into set/reset switching.
        for (auto [id, type, mode] : {std::tuple{1u, 0u, 0u}, {2u, 1u, 0u}, {3u, 3u, 0u}, {4u, 5u, 0u}, {5u, 0u, 1u},
                                      {9u, 0u, 0u}}) {
            msg::ChannelConfigurationEntry entry;
            entry.name = "channel " + std::to_string(id);
            entry.channelId = id;
            entry.channelType = type;
            entry.channelSettingType = mode;
            // Channel 4 alone carries a data type other than 0; GetConfiguration must describe 15
            // as the temperature format.
            entry.dataType = id == 4 ? 15 : 0;
            reply->channels.push_back(entry);
        }
        core::api::gateway::ChannelConfigurationProcessor(_endPoint).Execute(reply);
        // The key checks compare a key's configurationcrc with this value. The 7 is repeated as
        // the default in Key(), so the two have to change together.
        _endPoint->GetConfiguration()->SetSystemConfigurationChecksum(7);
        // Looking up a peer yields a weak pointer. The fixture locks it and keeps the client
        // alive, even in the test where the end point drops the client from its own list.
        _client = _endPoint->GetApiClient(kPeer).lock();
        // Drops what was posted during start-up, so that a test counts just the messages its own
        // commands cause.
        _adapter->posted.clear();
    }

    // The end point goes first, while the loop its timers live on still exists; the loop's
    // remaining handles are closed last.
    void TearDown() override {
        _endPoint->Stop();
        _endPoint.reset();
        _loop->CloseAll();
    }

    // Builds a new command for each call, so anything remembered between two calls must live in
    // the end point, the client or the adapter. The call passed is _call, which the stream tests
    // replace with their own before they come here.
    template <typename TCommand, typename TRequest, typename TResponse>
    cmd::Result Run(const TRequest& request, TResponse& response) {
        TCommand command(_endPoint, _adapter);
        return command.DoProcess(_call, _client.get(), request, response);
    }

    // For commands whose reply is Empty, where the status and the posted messages are all there is
    // to check.
    template <typename TCommand, typename TRequest>
    cmd::Result Run(const TRequest& request) {
        Empty empty;
        return Run<TCommand>(request, empty);
    }

    // The defaults form a key that passes each check. A test changes one argument to fail one
    // check: Key("a", 6) has a stale checksum, and Key("a", 7, "guid-2") belongs to another API.
    static v1::ApiKeyComposition Key(const std::string& client = "a", uint32_t crc = 7, const std::string& guid = "guid-1") {
        v1::ApiKeyComposition key;
        key.set_clientkey(client);
        key.set_configurationcrc(crc);
        key.set_apiguid(guid);
        return key;
    }

    // Declared before _endPoint because members are initialised in declaration order and the end
    // point's initialiser uses the loop.
    std::shared_ptr<base::uv::Loop> _loop = base::uv::Loop::Create();
    std::shared_ptr<FakeSystemTime> _time = std::make_shared<FakeSystemTime>();
    std::shared_ptr<FakeJsonReader> _reader = std::make_shared<FakeJsonReader>();
    std::shared_ptr<FakeCoreApiAdapter> _adapter =
        std::make_shared<FakeCoreApiAdapter>(core::gateway::kPublicGrpcAdapterId);
    std::shared_ptr<RecordingZeroConf> _zeroConf = std::make_shared<RecordingZeroConf>();
    std::shared_ptr<api::ApiEndPoint> _endPoint = std::make_shared<api::ApiEndPoint>(_loop, "127.0.0.1");
    std::shared_ptr<base::StrangerBudget> _budget =
        std::make_shared<base::StrangerBudget>(base::StrangerBudget::Policy{});
    std::shared_ptr<api::IApiClient> _client;
    // The call id "77" comes back as the requestId of messages whose answer must find its way to
    // this call. The false marks it as a plain call; the stream tests pass true.
    std::shared_ptr<FakeCallData> _call = std::make_shared<FakeCallData>("77", false, kPeer);
};

// Start was asked for port 0, and the announcement carries that number, while GetPort gives the
// port really bound. The configuration document must have been read exactly once by then.
TEST_F(PublicApiCommandsTest, StartAnnouncesTheApiAndAsksForTheChannelConfiguration) {
    ASSERT_EQ(_zeroConf->entries.size(), 1u);
    const auto& entry = _zeroConf->entries[0];
    EXPECT_EQ(entry.name, "Arvelo QEL API");
    EXPECT_EQ(entry.type, "_arvelo-api._tcp");
    EXPECT_EQ(entry.port, 0) << "the port asked for";
    EXPECT_EQ(entry.txtRecords, std::vector<std::string>{"version=0.0.1"});
    EXPECT_NE(_endPoint->GetPort(), 0) << "the port bound";
    EXPECT_EQ(_reader->reads, 1);
}

// Every command that names one channel refuses in the same order: key, channel list, API key, type.
TEST_F(PublicApiCommandsTest, ChannelCommandsRefuseForeignChannelsStaleKeysAndWrongTypes) {
    LogCapture logs;
    using Runner = std::function<cmd::Result(const v1::ApiKeyComposition&, uint32_t channel)>;
    // Wraps commands with different request and response types in one signature, so that a single
    // table can drive them all. The closure owns copies of the command, request and response, and
    // is mutable because each run writes the key and channel into its stored request.
    auto status = [this](auto command, auto request, auto response) {
        return [this, command, request, response](const v1::ApiKeyComposition& key, uint32_t channel) mutable {
            *request.mutable_apikey() = key;
            request.set_channelidentifier(channel);
            return command.DoProcess(_call, _client.get(), request, response);
        };
    };
    struct Command {
        const char* name;
        Runner run;
        uint32_t ownChannel;
        // A channel that client "a" may use but whose type does not fit the command. It passes the
        // key and channel list checks, so the type check is what refuses it.
        uint32_t otherTypeChannel;
        const char* typeLine;
    };
    const Command commands[] = {
        {"SetChannelPulse", status(cmd::SetChannelPulse(_endPoint, _adapter), v1::ChannelControlPulseRequest(), Empty()),
         1, 3, "Channel is not of type Pulse"},
        {"SetChannelMomentary",
         status(cmd::SetChannelMomentary(_endPoint, _adapter), v1::ChannelControlMomentaryRequest(), Empty()), 2, 3,
         "Channel is not of type Momentary"},
        {"SetChannelDimmer", status(cmd::SetChannelDimmer(_endPoint, _adapter), v1::ChannelControlDimmerRequest(), Empty()),
         3, 1, "Channel is not of type Dimmer"},
        {"GetChannelPulse",
         status(cmd::GetChannelPulse(_endPoint, _adapter), v1::ChannelStatusRequest(), v1::ChannelStatusUpdatePulse()), 1,
         2, "Channel is not of type Pulse"},
        {"GetChannelMomentary",
         status(cmd::GetChannelMomentary(_endPoint, _adapter), v1::ChannelStatusRequest(),
                v1::ChannelStatusUpdateMomentary()),
         2, 1, "Channel is not of type Momentary"},
        {"GetChannelDimmer",
         status(cmd::GetChannelDimmer(_endPoint, _adapter), v1::ChannelStatusRequest(), v1::ChannelStatusUpdateDimmer()),
         3, 4, "Channel is not of type Dimmer"},
        {"GetChannelSignalValue",
         status(cmd::GetChannelSignalValue(_endPoint, _adapter), v1::ChannelStatusRequest(),
                v1::ChannelStatusUpdateSignalValue()),
         4, 3, "Channel is not of type Signal"},
    };
    struct Refusal {
        const char* name;
        v1::ApiKeyComposition key;
        bool otherChannel;
        bool wrongType;
        grpc::StatusCode code;
        const char* message;
    };
    // Each row breaks one thing and leaves the rest valid. The five key and channel rows must give
    // the same code and text, so a caller cannot tell from the reply which check failed. An empty
    // key composition counts as an unknown client, since its client key is empty.
    const Refusal refusals[] = {
        {"unknown client", Key("nobody"), false, false, grpc::StatusCode::PERMISSION_DENIED, "Client Key is not valid"},
        {"no API key", v1::ApiKeyComposition(), false, false, grpc::StatusCode::PERMISSION_DENIED,
         "Client Key is not valid"},
        {"another client's channel", Key(), true, false, grpc::StatusCode::PERMISSION_DENIED, "Client Key is not valid"},
        {"stale checksum", Key("a", 6), false, false, grpc::StatusCode::PERMISSION_DENIED, "Client Key is not valid"},
        {"other API", Key("a", 7, "guid-2"), false, false, grpc::StatusCode::PERMISSION_DENIED,
         "Client Key is not valid"},
        {"wrong channel type", Key(), false, true, grpc::StatusCode::INVALID_ARGUMENT,
         "Invalid argument. Channel is not of this type"},
    };
    for (const Command& command : commands) {
        for (const Refusal& refusal : refusals) {
            SCOPED_TRACE(std::string(command.name) + ": " + refusal.name);
            logs.Clear();
            // Channel 9 is on client "b"'s list alone, so with a key of "a" it is a foreign
            // channel. For SetChannelPulse the three choices are 9, 3 (a dimmer) and 1 (its own
            // pulse channel).
            const uint32_t channel = refusal.otherChannel ? 9 : refusal.wrongType ? command.otherTypeChannel : command.ownChannel;
            const cmd::Result result = command.run(refusal.key, channel);
            EXPECT_TRUE(result.finish);
            EXPECT_EQ(result.status.error_code(), refusal.code);
            EXPECT_EQ(result.status.error_message(), refusal.message);
            // The type line must be logged for the wrong type and for no other row, which also
            // shows that the earlier refusals return before the type is looked at.
            EXPECT_EQ(logs.Contains(command.typeLine, "ERROR"), refusal.wrongType);
        }
    }
    EXPECT_TRUE(_adapter->posted.empty()) << "a refused call posts nothing";
    // A refused momentary press must not leave an entry waiting for release, or a release would
    // later be sent for a press the core never got.
    EXPECT_EQ(_endPoint->AutoReleaseCount(), 0u);

    // Before the core's channel configuration arrives (after a reload) every channel is refused by type.
    _endPoint->GetConfiguration()->ReloadConfiguration();
    // Given again so that Key() matches after the reload. A checksum mismatch would answer
    // PERMISSION_DENIED and hide the refusal by type that is wanted here.
    _endPoint->GetConfiguration()->SetSystemConfigurationChecksum(7);
    for (const Command& command : commands) {
        EXPECT_EQ(command.run(Key(), command.ownChannel).status.error_code(), grpc::StatusCode::INVALID_ARGUMENT)
            << command.name;
    }
}

// The three flags are packed into one state value: pulse is 1, set is 2 and reset is 4. Pulse with
// reset gives 1 + 4 = 5, and all three give 7. With no flag set a message is still posted, with
// state 0.
TEST_F(PublicApiCommandsTest, SetChannelPulseSendsThePulseSetAndResetBits) {
    struct Case {
        bool pulse, set, reset;
        uint8_t state;
    };
    for (const Case& c : {Case{true, false, false, 1}, Case{false, true, false, 2}, Case{true, false, true, 5},
                          Case{true, true, true, 7}, Case{false, false, false, 0}}) {
        _adapter->posted.clear();
        v1::ChannelControlPulseRequest request;
        *request.mutable_apikey() = Key();
        // The identifier is wider than the core's 16-bit channel id: 65537 is 65536 + 1, so its
        // low 16 bits name channel 1. Both the permission check and the posted entry must use that
        // reduced number.
        request.set_channelidentifier(65537);  // channel 1
        request.set_pulse(c.pulse);
        request.set_set(c.set);
        request.set_reset(c.reset);
        const cmd::Result result = Run<cmd::SetChannelPulse>(request);
        EXPECT_TRUE(result.finish);
        EXPECT_TRUE(result.status.ok());
        auto controls = _adapter->PostedOf<msg::MfdControlMessage>();
        ASSERT_EQ(controls.size(), 1u);
        EXPECT_EQ(controls[0]->requestId, "77");
        EXPECT_FALSE(controls[0]->releaseAll);
        ASSERT_EQ(controls[0]->entries.size(), 1u);
        const auto& entry = controls[0]->entries[0];
        // The entry's kind follows the channel type numbers of the fixture: 0 for pulse here, 1 in
        // the momentary test and 3 in the dimmer test.
        EXPECT_EQ(entry.kind, 0);
        EXPECT_EQ(entry.channelId, 1);
        EXPECT_EQ(entry.state, c.state);
        EXPECT_EQ(entry.dimmerLevel, 0);
    }
}

TEST_F(PublicApiCommandsTest, SetChannelDimmerAcceptsZeroToHundred) {
    // 100 and 101 sit on either side of the limit. 4000000000 shows that the full value is
    // compared: read as a signed 32-bit number it would be negative, and cut to its low byte it
    // would be 0, so both would slip under a limit of 100.
    for (uint32_t value : {0u, 100u, 101u, 4000000000u}) {
        SCOPED_TRACE(value);
        _adapter->posted.clear();
        v1::ChannelControlDimmerRequest request;
        *request.mutable_apikey() = Key();
        request.set_channelidentifier(3);
        request.set_value(value);
        const cmd::Result result = Run<cmd::SetChannelDimmer>(request);
        EXPECT_TRUE(result.finish);
        auto controls = _adapter->PostedOf<msg::MfdControlMessage>();
        if (value <= 100) {
            EXPECT_TRUE(result.status.ok());
            ASSERT_EQ(controls.size(), 1u);
            EXPECT_EQ(controls[0]->entries[0].kind, 3);
            EXPECT_EQ(controls[0]->entries[0].channelId, 3);
            EXPECT_EQ(controls[0]->entries[0].state, 0);
            EXPECT_EQ(controls[0]->entries[0].dimmerLevel, value);
        } else {
            EXPECT_EQ(result.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
            EXPECT_EQ(result.status.error_message(), "Dimmer value must be within range 0-100");
            // An out-of-range level is refused outright and not clamped to 100, so the core hears
            // nothing of it.
            EXPECT_TRUE(controls.empty());
        }
    }
}

// On the fake clock the first peer presses at 0 and again at 150 ms, and a second peer presses at
// 150 ms. At 349 ms nothing may be released; at 350 ms, 200 ms after the latest presses, both are.
// Had the repeat not extended the first press, its release would already be due at 349 ms.
TEST_F(PublicApiCommandsTest, MomentaryPressIsHeldWhileRepeatedAndReleasedAfter200ms) {
    LogCapture logs;
    // Each press uses a new command object, as separate calls would, so the hold has to be
    // remembered by the end point for a repeat to be recognised.
    auto press = [this](const std::shared_ptr<api::IApiClient>& client) {
        v1::ChannelControlMomentaryRequest request;
        *request.mutable_apikey() = Key();
        request.set_channelidentifier(2);
        cmd::SetChannelMomentary command(_endPoint, _adapter);
        Empty empty;
        return command.DoProcess(_call, client.get(), request, empty);
    };
    // Lets the release timer fire at least once more at the current (fake) time.
    auto firing = [this, &logs] {
        // The release timer ticks in real time on the loop but judges age by the fake clock.
        // Waiting for one more of its log lines proves that it looked at the presses after the
        // clock was moved; without that, an empty release list could just mean that the timer had
        // not run yet.
        const size_t before = logs.Count("Momentary timer is running!");
        return RunUntil(*_loop, [&] { return logs.Count("Momentary timer is running!") > before; }, 2s);
    };
    auto releases = [this] {
        std::vector<std::string> ids;
        for (const auto& control : _adapter->PostedOf<msg::MfdControlMessage>()) {
            // A release names no channel: it is a control message with releaseAll set and no
            // entries, and its requestId says which press ends.
            if (control->releaseAll) {
                EXPECT_TRUE(control->entries.empty());
                ids.push_back(control->requestId);
            }
        }
        return ids;
    };
    auto other = _endPoint->GetApiClient("ipv4:127.0.0.2:5000").lock();

    EXPECT_TRUE(press(_client).status.ok());
    _time->Advance(150ms);
    EXPECT_TRUE(press(_client).status.ok());  // the same press, held
    EXPECT_TRUE(press(other).status.ok());    // another peer's press of the same channel
    auto presses = _adapter->PostedOf<msg::MfdControlMessage>();
    ASSERT_EQ(presses.size(), 2u);
    // The id is built from peer and channel instead of the call id "77". That makes a repeat match
    // the press it continues, while the same channel pressed by another peer gets an id of its
    // own.
    EXPECT_EQ(presses[0]->requestId, std::string(kPeer) + ":2");
    EXPECT_EQ(presses[1]->requestId, "ipv4:127.0.0.2:5000:2");
    for (const auto& control : presses) {
        ASSERT_EQ(control->entries.size(), 1u);
        EXPECT_EQ(control->entries[0].kind, 1);
        EXPECT_EQ(control->entries[0].channelId, 2);
        EXPECT_EQ(control->entries[0].state, 1);
    }
    // Three presses leave two entries, because the repeat refreshed the first one.
    EXPECT_EQ(_endPoint->AutoReleaseCount(), 2u);

    _time->Advance(199ms);
    ASSERT_TRUE(firing());
    EXPECT_TRUE(releases().empty()) << "199 ms after the last press";
    _time->Advance(1ms);
    ASSERT_TRUE(firing());
    EXPECT_EQ(releases(), (std::vector<std::string>{std::string(kPeer) + ":2", "ipv4:127.0.0.2:5000:2"}));
    EXPECT_EQ(_endPoint->AutoReleaseCount(), 0u);
    // With nothing left to release the timer stops itself instead of ticking on.
    EXPECT_TRUE(logs.Contains("Momentary timer is stopped"));
}

TEST_F(PublicApiCommandsTest, GetApiKeyHandsOutTheKeyWithTheCurrentSystemChecksum) {
    LogCapture logs;
    v1::ApiKeyRequest request;
    v1::ApiKeyComposition reply;
    request.set_clientkey("nobody");
    cmd::Result result = Run<cmd::GetApiKey>(request, reply);
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    // A refused key must not be stored on the connection, since GetConfiguration later picks the
    // channels by the stored one.
    EXPECT_EQ(_client->GetClientKey(), "");

    request.set_clientkey("a");
    // A system checksum of 0 does not stop the key from being handed out; the reply simply carries
    // the 0 as its configurationcrc.
    _endPoint->GetConfiguration()->SetSystemConfigurationChecksum(0);
    result = Run<cmd::GetApiKey>(request, reply);
    EXPECT_TRUE(result.finish);
    EXPECT_TRUE(result.status.ok());
    EXPECT_EQ(reply.clientkey(), "a");
    EXPECT_EQ(reply.apiguid(), "guid-1");
    EXPECT_EQ(reply.configurationcrc(), 0u);
    EXPECT_EQ(_client->GetClientKey(), "a");
    // Goes through all captured lines at each level, because a refused key must not turn up in any
    // message, whatever its wording.
    for (const auto& line : logs.Lines()) {
        EXPECT_EQ(line.message.find("nobody"), std::string::npos) << "the key is not logged: " << line.message;
    }
}

// An app whose client key was accepted, or that opened its notification stream, has proven itself:
// the gate counts its address as proven in the budget the end point gave it. A refused key or
// stream proves nothing.
TEST_F(PublicApiCommandsTest, AnAcceptedKeyOrAnOpenedStreamProvesTheAppsAddress) {
    // Returns a closure that runs GetApiKey for a client and call given later. It captures the key
    // by value, because it is run after this function has returned.
    auto apiKey = [this](const std::string& clientKey) {
        return [this, clientKey](api::IApiClient* client, const std::shared_ptr<FakeCallData>& call) {
            v1::ApiKeyRequest request;
            request.set_clientkey(clientKey);
            v1::ApiKeyComposition reply;
            return cmd::GetApiKey(_endPoint, _adapter).DoProcess(call, client, request, reply);
        };
    };
    // The same shape for opening a notification stream on one channel, so that both ways of
    // proving an address fit in one table.
    auto stream = [this](const v1::ApiKeyComposition& key, uint32_t channel) {
        return [this, key, channel](api::IApiClient* client, const std::shared_ptr<FakeCallData>& call) {
            v1::ChannelSubscriptionRequest request;
            *request.mutable_apikey() = key;
            request.add_subscriptiontypes(v1::SUBSCRIPTION_TYPE_MFD_CHANNEL);
            request.add_channelidentifier(channel);
            v1::MessageWrapper first;
            return cmd::GetNotificationStream(_endPoint, _adapter).DoProcess(call, client, request, first);
        };
    };
    struct Case {
        const char* name;
        std::string address;
        bool isStream;
        std::function<cmd::Result(api::IApiClient*, const std::shared_ptr<FakeCallData>&)> run;
        bool proves;
    };
    // The gate takes the proofs in turn: the last case proves, so that all are taken once it is.
    const Case cases[] = {
        {"unknown client key", "127.0.0.11", false, apiKey("nobody"), false},
        {"stream on a channel outside the client's list", "127.0.0.12", true, stream(Key(), 9), false},
        {"stream with a stale key", "127.0.0.13", true, stream(Key("a", 8), 1), false},
        {"client key accepted", "127.0.0.14", false, apiKey("a"), true},
        {"stream opened", "127.0.0.15", true, stream(Key(), 1), true},
    };
    int callId = 100;
    for (const Case& c : cases) {
        // Each case has an address of its own, because the budget counts per address: a shared one
        // would let the accepted key vouch for the refused one.
        const std::string peer = "ipv4:" + c.address + ":40000";
        auto client = _endPoint->GetApiClient(peer).lock();
        auto call = std::make_shared<FakeCallData>(std::to_string(callId++), c.isStream, peer);
        // A stream call is attached to its client before the command runs, as in the notification
        // tests further down.
        if (c.isStream) {
            client->SetNotificationStream(call);
        }
        const cmd::Result result = c.run(client.get(), call);
        EXPECT_EQ(result.status.ok(), c.proves) << c.name << ": " << result.status.error_message();
    }
    const auto end = std::chrono::steady_clock::now() + Scaled(5s);
    // The proof reaches the budget some time after the command returns, and not through the
    // fixture's loop, which is not run here. So the test polls every 5 ms up to a scaled limit; if
    // that passes, the checks below report what is missing.
    while (!_budget->Proven(cases[std::size(cases) - 1].address) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
    }
    for (const Case& c : cases) {
        // The cases that should prove nothing are checked too, after the last proof has arrived,
        // so a wrong proof from an earlier case has had its turn and would show.
        EXPECT_EQ(_budget->Proven(c.address), c.proves) << c.name;
    }
}

TEST_F(PublicApiCommandsTest, GetConfigurationDescribesTheChannelsOfTheKeyGivenOnThisConnection) {
    LogCapture logs;
    v1::ChannelConfigurationReply reply;
    // A valid key in the request is not enough to pick the channels: they are chosen by the client
    // key stored on the connection, which is still empty. The call then succeeds with no
    // descriptors and logs an error.
    cmd::Result result = Run<cmd::GetConfiguration>(Key(), reply);
    EXPECT_TRUE(result.status.ok()) << "a valid key, but no GetApiKey on this connection";
    EXPECT_EQ(reply.channeldescriptor_size(), 0);
    EXPECT_TRUE(logs.Contains("Could not find client configuration for client.", "ERROR"));

    EXPECT_EQ(Run<cmd::GetConfiguration>(Key("a", 3), reply).status.error_code(), grpc::StatusCode::PERMISSION_DENIED);

    // Sets directly what an accepted GetApiKey would have stored on this connection.
    _client->SetClientKey("a");
    result = Run<cmd::GetConfiguration>(Key(), reply);
    ASSERT_TRUE(result.status.ok());
    // The five channels of "a" in the order of the configuration; channel 9 of "b" must not
    // appear.
    ASSERT_EQ(reply.channeldescriptor_size(), 5);
    const v1::ChannelDescriptor& first = reply.channeldescriptor(0);
    EXPECT_EQ(first.name(), "channel 1");
    EXPECT_EQ(first.channelidentifier(), 1u);
    EXPECT_EQ(first.misc(), "deck");
    // The hint is below zero in the configuration and has to survive as a signed value.
    EXPECT_EQ(first.minvaluehint(), -1);
    EXPECT_EQ(first.maxvaluehint(), 9);
    ASSERT_EQ(first.displayname_size(), 2);
    // The configuration lists "nl" before "en", so this order shows that the names are sorted by
    // key and do not keep the order of the file.
    EXPECT_EQ(first.displayname(0).key(), "en") << "display names in key order";
    EXPECT_EQ(first.displayname(0).value(), "Light");
    EXPECT_EQ(first.displayname(1).key(), "nl");
    // Expected values for channels 1 to 5 in turn. Setting type 0 reads as pulse switching on a
    // pulse channel but as normal switching on the other types, so the result depends on both
    // numbers.
    const v1::ChannelSettingType settings[] = {
        v1::CHANNEL_SETTING_TYPE_PULSE_SWITCHING, v1::CHANNEL_SETTING_TYPE_NORMAL_SWITCHING,
        v1::CHANNEL_SETTING_TYPE_NORMAL_SWITCHING, v1::CHANNEL_SETTING_TYPE_NORMAL_SWITCHING,
        v1::CHANNEL_SETTING_TYPE_SET_RESET_SWITCHING};
    const v1::ChannelType types[] = {v1::CHANNEL_TYPE_PULSE, v1::CHANNEL_TYPE_MOMENTARY, v1::CHANNEL_TYPE_DIMMER,
                                     v1::CHANNEL_TYPE_SIGNAL_VALUE, v1::CHANNEL_TYPE_PULSE};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(reply.channeldescriptor(i).channelsetting(), settings[i]) << i;
        EXPECT_EQ(reply.channeldescriptor(i).type(), types[i]) << i;
    }
    EXPECT_EQ(reply.channeldescriptor(3).dataitemformat(), v1::DATA_ITEM_FORMAT_TEMPERATURE);
}

TEST_F(PublicApiCommandsTest, StatusAndSettingsCallsWaitForTheCoreUnderTheirCallId) {
    v1::ChannelStatusRequest statusRequest;
    *statusRequest.mutable_apikey() = Key();
    statusRequest.set_channelidentifier(65540);  // channel 4
    v1::ChannelStatusUpdateSignalValue signal;
    cmd::Result result = Run<cmd::GetChannelSignalValue>(statusRequest, signal);
    // An unfinished result leaves the call open: the value is not known here and arrives with the
    // core's answer, which is matched to the call by its requestId. 65540 is 65536 + 4, hence
    // channel 4 in the request.
    EXPECT_FALSE(result.finish);
    auto requests = _adapter->PostedOf<msg::MfdStatusUpdateRequest>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]->requestId, "77");
    EXPECT_EQ(requests[0]->channelIds, std::vector<uint16_t>{4});
    EXPECT_EQ(_endPoint->GetCallData("77").lock(), _call) << "registered with its client";
    // Looking a call up by its id also removes it, so a second answer with the same id finds no
    // call.
    EXPECT_EQ(_endPoint->GetCallData("77").lock(), nullptr) << "and taken out once found";

    v1::Settings settings;
    // The key is checked before anything is posted, so a stale checksum costs the core no request.
    EXPECT_EQ(Run<cmd::GetSettings>(Key("a", 8), settings).status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_TRUE(_adapter->PostedOf<msg::SettingsRequestMessage>().empty());
    result = Run<cmd::GetSettings>(Key(), settings);
    EXPECT_FALSE(result.finish);
    auto settingsRequests = _adapter->PostedOf<msg::SettingsRequestMessage>();
    ASSERT_EQ(settingsRequests.size(), 1u);
    EXPECT_EQ(settingsRequests[0]->requestId, "77");
    EXPECT_EQ(_endPoint->GetCallData("77").lock(), _call);
}

// Unlike the channel commands, these accept a wrong checksum and a wrong or empty API guid as long
// as the client key is known. An unknown client key is still refused and posts nothing.
TEST_F(PublicApiCommandsTest, AlertCallsCheckOnlyTheClientKey) {
    v1::AlertAcknowledgeRequest acknowledge;
    *acknowledge.mutable_apikey() = Key("a", 1234, "stale");
    acknowledge.set_alertid(70000);
    EXPECT_TRUE(Run<cmd::SetAlertAcknowledge>(acknowledge).status.ok());
    v1::AlertEnableDisableRequest enable;
    *enable.mutable_apikey() = Key("b", 0, "");
    enable.set_alertid(12);
    enable.set_enable(true);
    EXPECT_TRUE(Run<cmd::SetAlertEnableDisable>(enable).status.ok());
    enable.set_enable(false);
    EXPECT_TRUE(Run<cmd::SetAlertEnableDisable>(enable).status.ok());

    auto acknowledged = _adapter->PostedOf<msg::AlertAcknowledgeMessage>();
    ASSERT_EQ(acknowledged.size(), 1u);
    // Alert ids are cut to 16 bits as channel ids are: 70000 - 65536 = 4464.
    EXPECT_EQ(acknowledged[0]->alertId, 70000 & 0xFFFF);
    // The call has already finished when the core gets this message, so there is no call id for an
    // answer to come back to.
    EXPECT_EQ(acknowledged[0]->requestId, "");
    auto enabled = _adapter->PostedOf<msg::AlertEnableDisableMessage>();
    ASSERT_EQ(enabled.size(), 2u);
    EXPECT_EQ(enabled[0]->alertId, 12);
    EXPECT_EQ(enabled[0]->enableValue, 1);
    EXPECT_EQ(enabled[1]->enableValue, 0);

    _adapter->posted.clear();
    *acknowledge.mutable_apikey() = Key("nobody");
    EXPECT_EQ(Run<cmd::SetAlertAcknowledge>(acknowledge).status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    *enable.mutable_apikey() = Key("nobody");
    EXPECT_EQ(Run<cmd::SetAlertEnableDisable>(enable).status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_TRUE(_adapter->posted.empty());
}

// The clock moves on 3 s before both calls. The refused one must leave the old time in place, or a
// client with a stale key could keep itself counted as alive; the accepted one records the clock's
// current time, before + 3 s.
TEST_F(PublicApiCommandsTest, SetKeepAliveRecordsTheAcknowledgement) {
    const auto before = _client->GetLastAckTime();
    _time->Advance(3s);
    v1::KeepAliveRequest request;
    *request.mutable_apikey() = Key("a", 99);
    EXPECT_EQ(Run<cmd::SetKeepAlive>(request).status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(_client->GetLastAckTime(), before);
    *request.mutable_apikey() = Key();
    EXPECT_TRUE(Run<cmd::SetKeepAlive>(request).status.ok());
    EXPECT_EQ(_client->GetLastAckTime(), before + 3s);
}

// Builds a channel update in the layers Send expects: the update packed in the wrapper's message,
// and the wrapper packed once more in an Any. The channel number inside decides which subscribers
// get it.
google::protobuf::Any WrappedPulse(uint32_t channel) {
    v1::ChannelStatusUpdatePulse update;
    update.set_channelidentifier(channel);
    v1::MessageWrapper wrapper;
    wrapper.mutable_message()->PackFrom(update);
    google::protobuf::Any any;
    any.PackFrom(wrapper);
    return any;
}

// Opens a stream three times on the same client: with settings and alerts, with channel status,
// and with a list that contains a foreign channel. A last request has a stale key. An opened
// stream stays unfinished and its first message is a keep-alive; later updates go into the
// client's queue.
TEST_F(PublicApiCommandsTest, NotificationStreamSubscribesAsksTheCoreAndOpensWithAKeepAlive) {
    auto stream = std::make_shared<FakeCallData>("80", true, kPeer);
    _client->SetNotificationStream(stream);
    // Run passes _call to the command, so the stream has to take its place for the command to see
    // a streaming call with id "80".
    _call = stream;

    v1::ChannelSubscriptionRequest request;
    *request.mutable_apikey() = Key();
    request.add_subscriptiontypes(v1::SUBSCRIPTION_TYPE_SETTINGS);
    request.add_subscriptiontypes(v1::SUBSCRIPTION_TYPE_ALERTS);
    request.add_channelidentifier(1);
    request.add_channelidentifier(3);
    v1::MessageWrapper first;
    const cmd::Result result = Run<cmd::GetNotificationStream>(request, first);
    EXPECT_FALSE(result.finish);
    EXPECT_EQ(first.messagetype(), v1::MESSAGE_TYPE_KEEP_ALIVE);
    EXPECT_TRUE(first.message().Is<v1::KeepAlive>());
    // Without the channel subscription type, the current status is not asked for.
    EXPECT_TRUE(_adapter->PostedOf<msg::MfdStatusUpdateRequest>().empty());
    // One request for each subscribed type, both under the stream's id "80". The listed channels
    // add no third message, because the channel type was not subscribed.
    ASSERT_EQ(_adapter->posted.size(), 2u);
    EXPECT_NE(std::dynamic_pointer_cast<msg::SettingsRequestMessage>(_adapter->posted[0]), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<msg::AlertsRequestMessage>(_adapter->posted[1]), nullptr);
    for (const auto& posted : _adapter->posted) {
        EXPECT_EQ(posted->requestId, "80");
    }
    // Later status changes of the listed channels reach the stream all the same.
    _endPoint->Send(WrappedPulse(3));
    // Channel 2 is allowed for this client but not in the list. After both sends the queue must
    // hold one message: popping it leaves the queue empty.
    _endPoint->Send(WrappedPulse(2));
    EXPECT_FALSE(_client->IsQueueEmpty());
    _client->GetQueueFrontAndPop();
    EXPECT_TRUE(_client->IsQueueEmpty()) << "channel 2 was not subscribed";

    // With the channel type, the listed channels' status is asked for; a channel outside the client's
    // list ends the stream, the channels before it staying subscribed.
    _client->SetNotificationStream(stream);
    _adapter->posted.clear();
    request.clear_subscriptiontypes();
    request.add_subscriptiontypes(v1::SUBSCRIPTION_TYPE_MFD_CHANNEL);
    request.clear_channelidentifier();
    request.add_channelidentifier(2);
    v1::MessageWrapper again;
    EXPECT_FALSE(Run<cmd::GetNotificationStream>(request, again).finish);
    auto statusRequests = _adapter->PostedOf<msg::MfdStatusUpdateRequest>();
    ASSERT_EQ(statusRequests.size(), 1u);
    EXPECT_EQ(statusRequests[0]->channelIds, std::vector<uint16_t>{2});

    _client->SetNotificationStream(stream);
    _adapter->posted.clear();
    request.clear_channelidentifier();
    request.add_channelidentifier(1);
    request.add_channelidentifier(9);
    // Channel 1 is allowed and 9 is not. The refusal comes before any status request is posted, so
    // nothing is asked of the core, not even for channel 1.
    const cmd::Result refused = Run<cmd::GetNotificationStream>(request, again);
    EXPECT_TRUE(refused.finish);
    EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(refused.status.error_message(), "Client key is not valid for channel within subscription request");
    EXPECT_TRUE(_adapter->posted.empty());
    // Channel 1 was accepted before 9 was refused, so its update is still queued for the client
    // although the call ended with an error.
    _endPoint->Send(WrappedPulse(1));
    EXPECT_FALSE(_client->IsQueueEmpty());

    *request.mutable_apikey() = Key("a", 8);
    EXPECT_EQ(Run<cmd::GetNotificationStream>(request, again).status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
}

// The channel calls read a channel identifier's low 16 bits; the stream follows the channel it
// checked, so a subscription to 65539 gets channel 3's changes as a status call for it reads them.
TEST_F(PublicApiCommandsTest, NotificationStreamFollowsTheChannelItChecked) {
    auto stream = std::make_shared<FakeCallData>("81", true, kPeer);
    _client->SetNotificationStream(stream);
    _call = stream;
    v1::ChannelSubscriptionRequest request;
    *request.mutable_apikey() = Key();
    request.add_subscriptiontypes(v1::SUBSCRIPTION_TYPE_MFD_CHANNEL);
    // 65539 is 65536 + 3. If the subscription kept the full number while the check and the status
    // request used 3, the stream would open normally and then never match an update for channel 3.
    request.add_channelidentifier(65539);  // channel 3
    v1::MessageWrapper first;
    EXPECT_FALSE(Run<cmd::GetNotificationStream>(request, first).finish);
    const auto statusRequests = _adapter->PostedOf<msg::MfdStatusUpdateRequest>();
    ASSERT_EQ(statusRequests.size(), 1u);
    EXPECT_EQ(statusRequests[0]->channelIds, std::vector<uint16_t>{3});
    _endPoint->Send(WrappedPulse(3));
    EXPECT_FALSE(_client->IsQueueEmpty()) << "channel 3's change did not reach the stream";
}

TEST_F(PublicApiCommandsTest, SendWithoutClientsOnlyLogsTheirNumber) {
    LogCapture logs;
    _endPoint->RunApiClientCleanUp();
    // The clock moves in steps of one second with a check after each, as the running timer would
    // do it, so the client ages over 30 checks without ever acknowledging.
    for (int second = 0; second < 30; ++second) {  // the keep-alive timer's checks
        _time->Advance(1s);
        _endPoint->CheckKeepAlives();
    }
    _endPoint->RunApiClientCleanUp();
    // The end point has let the client go, although the fixture still holds a pointer to it.
    // Sending must then cope with an empty list and just log the count.
    EXPECT_EQ(_endPoint->ApiClientCount(), 0u);
    _endPoint->Send(WrappedPulse(1));
    EXPECT_TRUE(logs.Contains("number of Api clients 0", "DEBUG"));
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// An app's call comes through the gate: the end point knows the app by its own address and port
// (here in the momentary press's id), not by the socket the gate hands to gRPC.
TEST_F(PublicApiCommandsTest, AnAppThroughTheGateIsKnownByItsOwnAddressAndPort) {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(_endPoint->GetPort()),
                                       grpc::InsecureChannelCredentials());
    auto stub = v1::ChannelApi::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 4s);  // the API allows 5 s at most
    v1::ChannelControlMomentaryRequest request;
    *request.mutable_apikey() = Key();
    request.set_channelidentifier(2);
    Empty reply;
    grpc::Status status;
    // The call is asynchronous because this same thread has to run the loop the end point serves
    // on; a blocking call would wait for a reply that nobody could produce.
    grpc::CompletionQueue replies;
    auto reader = stub->AsyncSetChannelMomentary(&context, request, &replies);
    reader->Finish(&reply, &status, nullptr);
    bool done = false;
    // A deadline of now makes AsyncNext a poll, so the loop is not held up. Once the reply has
    // been seen, done stops further polling, as just one event is expected.
    EXPECT_TRUE(RunUntil(*_loop, [&] {
        void* tag = nullptr;
        bool ok = false;
        done = done || replies.AsyncNext(&tag, &ok, std::chrono::system_clock::now()) ==
                           grpc::CompletionQueue::GOT_EVENT;
        return done;
    }));
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::string pressId;
    for (const auto& message : _adapter->posted) {
        if (auto press = std::dynamic_pointer_cast<msg::MfdControlMessage>(message)) {
            pressId = press->requestId;
        }
    }
    // The client's port is chosen by the system, so the pattern accepts any digits there; the
    // address must be the app's own, and the final 2 is the channel.
    EXPECT_TRUE(std::regex_match(pressId, std::regex(R"(ipv4:127\.0\.0\.1:[0-9]+:2)"))) << pressId;
    // gRPC requires a completion queue to be shut down and drained before it is destroyed; Next
    // returns false once it is empty.
    replies.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (replies.Next(&tag, &ok)) {
    }
}

// Calls that many connections have open at once, and one call that comes after them on a
// connection of its own: the end point takes the calls out of gRPC's line faster than it serves
// them, so the late call waits among the first calls of each connection, not behind them all.
TEST_F(PublicApiCommandsTest, ACallBehindTheCallsOfManyConnectionsIsServedBeforeMostOfThem) {
    constexpr int kConnections = 24;
    constexpr int kCallsEach = 8;  // the streams a connection may have open
    const std::string address = "127.0.0.1:" + std::to_string(_endPoint->GetPort());
    // Everything one call needs until its reply has come. gRPC writes to reply and status through
    // their addresses, so each Call is allocated on its own and stays put while the vector of
    // pointers grows.
    struct Call {
        grpc::ClientContext context;
        v1::ApiKeyComposition reply;
        grpc::Status status;
        std::unique_ptr<grpc::ClientAsyncResponseReader<v1::ApiKeyComposition>> reader;
    };
    grpc::CompletionQueue replies;
    std::vector<std::unique_ptr<v1::ChannelApi::Stub>> stubs;
    // The bound is inclusive: 24 stubs for the flood and one more, the last, for the late call.
    for (int i = 0; i <= kConnections; ++i) {
        grpc::ChannelArguments arguments;
        // Channels to the same target may otherwise share one connection, and then the late call
        // would queue behind the flood's streams on it.
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
        auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments);
        // Connecting beforehand keeps the connection set-up out of the measured order.
        ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + Scaled(10s)));
        stubs.push_back(v1::ChannelApi::NewStub(channel));
    }
    std::vector<std::unique_ptr<Call>> calls;
    auto start = [&](v1::ChannelApi::Stub& stub) {
        calls.push_back(std::make_unique<Call>());
        Call& call = *calls.back();
        call.context.set_deadline(std::chrono::system_clock::now() + 4s);
        v1::ApiKeyRequest request;
        request.set_clientkey("a");
        call.reader = stub.AsyncGetApiKey(&call.context, request, &replies);
        // The tag is the call's index in calls, so a reply taken from the shared queue can be
        // traced to its call.
        call.reader->Finish(&call.reply, &call.status, reinterpret_cast<void*>(calls.size() - 1));
    };
    // The loop does not run yet: the calls reach the server and wait there.
    for (int i = 0; i < kConnections; ++i) {
        for (int k = 0; k < kCallsEach; ++k) {
            start(*stubs[static_cast<size_t>(i)]);
        }
    }
    // Gives the 24 * 8 = 192 flood calls time to reach the server, so that the late call, index
    // 192, truly comes after them. The shorter wait below does the same for the late call before
    // the loop starts serving.
    std::this_thread::sleep_for(300ms);
    start(*stubs.back());
    const size_t late = calls.size() - 1;
    std::this_thread::sleep_for(100ms);

    std::vector<size_t> order;  // the calls in the order their replies came
    // An empty 1 ms timer keeps waking the loop. Replies arrive on the client's completion queue,
    // which the loop does not watch, so without the tick it could sleep while replies wait to be
    // collected.
    auto tick = _loop->Resource<base::uv::Timer>();
    tick->OnTimer([] {});
    tick->Start(1ms, 1ms);
    EXPECT_TRUE(RunUntil(*_loop, [&] {
        void* tag = nullptr;
        bool ok = false;
        // Takes all replies that are ready in one go, so that order follows the queue and not the
        // pace of the loop.
        while (replies.AsyncNext(&tag, &ok, std::chrono::system_clock::now()) == grpc::CompletionQueue::GOT_EVENT) {
            order.push_back(reinterpret_cast<size_t>(tag));
        }
        return order.size() == calls.size();
    }));
    tick->Close();
    for (const auto& call : calls) {
        EXPECT_TRUE(call->status.ok()) << call->status.error_message();
    }
    // The index of the late call in order is the number of calls answered before it.
    const auto position = std::find(order.begin(), order.end(), late) - order.begin();
    std::cout << "flood calls answered before the late call: " << position << " of " << late << std::endl;
    // 192 * 3 / 4 = 144, so fewer than 144 flood calls may come first. Served strictly in order of
    // arrival, the late call would have all 192 before it.
    EXPECT_LT(position, static_cast<std::ptrdiff_t>(late * 3 / 4));
    replies.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (replies.Next(&tag, &ok)) {
    }
}

TEST(ApiEndPointLifeTest, AnAddressThatCannotBeBoundLeavesTheEndPointStoppedAndStopsTwice) {
    LogCapture logs;
    auto loop = base::uv::Loop::Create();
    // 256 is too large for a part of an IPv4 address, so binding fails on any machine, whatever
    // its network looks like.
    auto endPoint = std::make_shared<core::api::ApiEndPoint>(loop, "256.0.0.1");
    auto adapter = std::make_shared<FakeCoreApiAdapter>(core::gateway::kPublicGrpcAdapterId);
    // No zero-conf handler is passed, so the end point must also do without one, both when binding
    // fails and when it serves.
    endPoint->CreateConfiguration(adapter, {}, std::make_shared<FakeJsonReader>());
    endPoint->Start(0);
    EXPECT_FALSE(endPoint->IsRunning());
    EXPECT_EQ(endPoint->GetPort(), 0);
    EXPECT_TRUE(logs.Contains("Starting gRPC API server at localhost:0", "INFO"));
    EXPECT_TRUE(adapter->posted.empty()) << "no configuration is requested for an API that does not serve";
    // Stopping must be harmless for an end point that never ran, and again when repeated.
    endPoint->Stop();
    endPoint->Stop();

    // Uses the same loop and adapter with an address that works, which shows that the failed start
    // left the loop usable.
    auto serving = std::make_shared<core::api::ApiEndPoint>(loop, "127.0.0.1");
    serving->CreateConfiguration(adapter, {}, std::make_shared<FakeJsonReader>());
    serving->Start(0);
    EXPECT_TRUE(serving->IsRunning());
    // After a successful start the log names the port really bound, whereas the failed one logged
    // the 0 it was asked for.
    EXPECT_TRUE(logs.Contains("Starting gRPC API server at localhost:" + std::to_string(serving->GetPort()), "INFO"));
    serving->Stop();
    serving->Stop();
    EXPECT_FALSE(serving->IsRunning());
    // Both end points are released before the loop closes, since they hold on to it and their
    // timers live there. The 0 expected below says that the loop then closed without trouble.
    serving.reset();
    endPoint.reset();
    EXPECT_EQ(loop->CloseAll(), 0);
}

}  // namespace
}  // namespace qel::test
