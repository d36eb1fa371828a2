// The core processors that answer configuration requests (settings, channel configuration) and carry
// out reload orders (graphics package, mDNS); and their road through the core's manager, router and
// gateway, with the daemon's own processors and slips.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/gateway/messages.h"
#include "base/json_reader.h"
#include "base/uv/loop.h"
#include "core/core_communicator.h"
#include "core/core_message_manager.h"
#include "core/core_service_provider.h"
#include "core/gateway/qel_core_gateway.h"
#include "core/isettings_reader.h"
#include "core/mfd_channel_collection.h"
#include "core/processors/channel_configuration_processor.h"
#include "core/processors/graphics_reloaded_processor.h"
#include "core/processors/settings_request_processor.h"
#include "core/processors/zero_configuration_processor.h"
#include "core/settings.h"
#include "core/settings_reader.h"
#include "support/fake_core_communicator.h"
#include "support/fake_gateway.h"
#include "support/fake_zero_conf_handler.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

namespace qel::test {
namespace {

namespace msg = base::gateway::messages;
using base::gateway::TypeName;
using base::gateway::TypeNameOf;
using core::MfdChannelCollection;
using core::SettingsRow;
using core::gateway::QelCoreGatewayInternalMessage;
using core::processors::ChannelConfigurationProcessor;
using core::processors::GraphicsReloadedProcessor;
using core::processors::SettingsRequestProcessor;
using core::processors::ZeroConfigurationProcessor;

// Wraps a payload the way a processor receives it. A processor answers by replacing the message
// inside the envelope, so the tests keep the envelope and look at its message afterwards. A null
// payload is allowed and is used below.
std::shared_ptr<QelCoreGatewayInternalMessage> Envelope(std::shared_ptr<msg::IQelCoreMessage> message) {
    return std::make_shared<QelCoreGatewayInternalMessage>(0, std::move(message));
}

// A weak reference to something that no longer exists.
template <typename T>
std::weak_ptr<T> Gone() {
    // The weak pointer is made from the local owner before that owner is destroyed at the return,
    // so the caller gets a pointer that has already expired and whose lock() gives null. T needs a
    // default constructor, because an object really is created.
    std::shared_ptr<T> temporary = std::make_shared<T>();
    return temporary;
}

// A row as one line, for readable comparisons: "Depth: ft/Feet [overridden] [external] | m/Meters, ft/Feet".
std::string Describe(const SettingsRow& row) {
    // The flags appear only when set, overridden before external. Choices follow the bar, each
    // with one leading space and no comma, as in "Depth: ft/Feet [overridden] | m/Meters ft/Feet";
    // a row without choices ends at the bar.
    std::string text = row.title + ": " + row.currentSetting.symbol + "/" + row.currentSetting.description;
    if (row.currentSetting.isOverridden) {
        text += " [overridden]";
    }
    if (row.currentSetting.isExternalSetting) {
        text += " [external]";
    }
    text += " |";
    for (const core::SettingValue& choice : row.possibleChoices) {
        text += " " + choice.symbol + "/" + choice.description;
    }
    return text;
}

// One line per row, in the order of the rows, so that comparing the result also checks the order.
std::vector<std::string> Describe(const std::vector<SettingsRow>& rows) {
    std::vector<std::string> lines;
    for (const SettingsRow& row : rows) {
        lines.push_back(Describe(row));
    }
    return lines;
}

// Returns a prepared list and counts how often the whole list is read. The single-row lookup gives
// back an empty row and is not counted, so a processor that used it would show up through missing
// content.
class FixedSettingsReader : public core::ISettingsReader {
public:
    std::vector<SettingsRow> GetSettings() override {
        ++calls;
        return rows;
    }
    SettingsRow GetSetting(std::string) override { return {}; }

    std::vector<SettingsRow> rows;
    int calls = 0;
};

SettingsRow MakeRow(const std::string& title, const std::string& symbol, const std::string& description,
                    bool overridden, bool external, std::vector<core::SettingValue> choices) {
    SettingsRow row;
    row.title = title;
    // The values are assigned by position: symbol, description, overridden, external. The last two
    // are both bool, so swapping them would compile and only show up as wrong tags in the
    // comparisons.
    row.currentSetting = {symbol, description, overridden, external};
    row.possibleChoices = std::move(choices);
    return row;
}

// The rows are deliberately not in alphabetical order, so a reply that sorted them would fail.
// They cover an external setting, an overridden one and one without flags or choices.
TEST(SettingsRequestProcessorTest, RepliesWithEveryRowInTheReadersOrder) {
    auto reader = std::make_shared<FixedSettingsReader>();
    reader->rows = {MakeRow("Language", "de-DE", "Deutsch", false, true, {{"en-US", "English"}, {"de-DE", "Deutsch"}}),
                    MakeRow("Depth", "ft", "Feet", true, false, {{"m", "Meters"}, {"ft", "Feet"}}),
                    MakeRow("Speed", "kn", "Knots", false, false, {})};
    SettingsRequestProcessor processor(reader);
    EXPECT_EQ(processor.GetName(), "Requesting Settings command returning reply");

    // The payload's type is not looked at: whatever reaches the step is answered.
    for (std::shared_ptr<msg::IQelCoreMessage> payload :
         {std::shared_ptr<msg::IQelCoreMessage>(std::make_shared<msg::SettingsRequestMessage>()),
          std::shared_ptr<msg::IQelCoreMessage>(std::make_shared<msg::ReloadClients>())}) {
        // The payload gets an id so that the empty id in the reply means something: it shows that
        // the processor made a new message and did not carry the id over.
        payload->requestId = "call-4";
        auto envelope = Envelope(payload);
        // The processor is used for both payloads, each in its own envelope, so the second round
        // also shows that nothing is left over from the first.
        processor.Execute(envelope);
        const auto reply = std::dynamic_pointer_cast<msg::SettingReplyMessage>(envelope->message);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->requestId.empty());  // the gateway gives it the request's id
        EXPECT_EQ(Describe(reply->rows), (std::vector<std::string>{
                                             "Language: de-DE/Deutsch [external] | en-US/English de-DE/Deutsch",
                                             "Depth: ft/Feet [overridden] | m/Meters ft/Feet",
                                             "Speed: kn/Knots |",
                                         }));
    }
    // One read per execution, two in all. The rows are fetched anew for each request, so a changed
    // setting is seen by the next one.
    EXPECT_EQ(reader->calls, 2);
}

// An expired reader still has to give a reply, because the asking side waits for one. The reply is
// simply empty.
TEST(SettingsRequestProcessorTest, WithoutAReaderTheReplyHasNoRows) {
    auto envelope = Envelope(std::make_shared<msg::SettingsRequestMessage>());
    SettingsRequestProcessor(Gone<FixedSettingsReader>()).Execute(envelope);
    const auto reply = std::dynamic_pointer_cast<msg::SettingReplyMessage>(envelope->message);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->rows.empty());
}

class ChannelConfigurationProcessorTest : public ::testing::Test {
protected:
    // Runs the processor once and returns what it left in the envelope. If the request were still
    // there, the cast would give null, so checking the result for null also checks that the
    // request was replaced.
    std::shared_ptr<msg::ChannelConfigurationReply> Answer(std::weak_ptr<MfdChannelCollection> from) {
        auto envelope = Envelope(std::make_shared<msg::ChannelConfigurationRequest>());
        ChannelConfigurationProcessor(std::move(from)).Execute(envelope);
        return std::dynamic_pointer_cast<msg::ChannelConfigurationReply>(envelope->message);
    }

    std::shared_ptr<MfdChannelCollection> channels = std::make_shared<MfdChannelCollection>();
    TempDirectory dir;
    // Capturing starts with the fixture, before a processor is created, so messages written in a
    // constructor are included.
    LogCapture log;
};

// Describes a single channel in the file and expects the full set in the reply, with that
// channel's data at its own place.
TEST_F(ChannelConfigurationProcessorTest, RepliesWithAll500ChannelsInIdOrder) {
    const std::string signalInfo = dir.File("signal-info.json");
    // The two raw strings are joined by the compiler into one JSON array with a single entry for
    // signal 7.
    TempDirectory::Write(signalInfo,
                         R"([{"signalId":7,"description":"Deck light","channelType":3,"dataType":2,)"
                         R"("channelSettingType":1}])");
    channels->LoadSignalInfo(base::JsonReader(signalInfo));

    const auto reply = Answer(channels);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->channels.size(), MfdChannelCollection::kChannelCount);
    // Ids start at 1 and have no gaps, so the entry for an id lies at id - 1. Signal 7 is
    // therefore read from index 6 below.
    for (uint32_t i = 0; i < reply->channels.size(); ++i) {
        EXPECT_EQ(reply->channels[i].channelId, i + 1);
    }
    const msg::ChannelConfigurationEntry& deck = reply->channels[6];
    // The file has one text for the signal, and it fills both the name and the description of the
    // channel.
    EXPECT_EQ(deck.name, "Deck light");
    EXPECT_EQ(deck.description, "Deck light");
    EXPECT_EQ(deck.channelType, 3u);
    EXPECT_EQ(deck.dataType, 2u);
    EXPECT_EQ(deck.channelSettingType, 1u);
    // Counts one execution, the one inside Answer. The processor created on the next line is only
    // asked for its name and is not run.
    EXPECT_EQ(log.Count("Running ChannelConfigurationProcessor::Execute", "TRACE"), 1u);
    EXPECT_EQ(ChannelConfigurationProcessor(channels).GetName(), "ChannelConfigurationProcessor");
}

// The entries come from the collection itself and not from the signal file: without any file
// loaded the reply has the same size and ends at id 500.
TEST_F(ChannelConfigurationProcessorTest, NoChannelReportedStillGives500Entries) {
    const auto reply = Answer(channels);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->channels.size(), MfdChannelCollection::kChannelCount);
    EXPECT_EQ(reply->channels.back().channelId, 500u);
}

// Unlike the settings processor's test, this one also expects an error in the log, so an empty
// reply caused by a missing collection can be told from other cases.
TEST_F(ChannelConfigurationProcessorTest, WithoutTheCollectionTheRequestIsStillAnswered) {
    const auto reply = Answer(Gone<MfdChannelCollection>());
    ASSERT_TRUE(reply);  // never the request itself, never nothing
    EXPECT_TRUE(reply->channels.empty());
    EXPECT_EQ(log.Count("Channel collection not available", "ERROR"), 1u);
}

class ReloadProcessorsTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeCoreCommunicator> communicator = std::make_shared<FakeCoreCommunicator>();
    std::shared_ptr<FakeZeroConfHandler> zeroConf = std::make_shared<FakeZeroConfHandler>();
    LogCapture log;
};

// The order of the two messages is part of the check. The cache is reset first so that the status
// reports that the re-sync brings in are stored afterwards; the other way round, the reset could
// wipe out fresh values.
TEST_F(ReloadProcessorsTest, GraphicsReloadClearsTheCacheThenResyncsAndGoesOnUnchanged) {
    GraphicsReloadedProcessor processor(communicator);
    EXPECT_EQ(processor.GetName(), "GraphicsReloaded command");
    auto reload = std::make_shared<msg::GraphicsReloadedMessage>();
    auto envelope = Envelope(reload);
    processor.Execute(envelope);

    // Compares pointers: the same message object has to remain in the envelope, since it still
    // goes on to other sides after this step.
    EXPECT_EQ(envelope->message, reload);
    ASSERT_EQ(communicator->sent.size(), 2u);
    EXPECT_TRUE(std::dynamic_pointer_cast<msg::ResetCache>(communicator->sent[0]));
    EXPECT_TRUE(std::dynamic_pointer_cast<msg::RequestN2kSync>(communicator->sent[1]));
    EXPECT_TRUE(log.Messages("ERROR").empty());
}

// The first log entry comes from the constructor, the other from the execution, which is why they
// are checked separately.
TEST_F(ReloadProcessorsTest, MdnsReloadReloadsThePublicationsOnce) {
    ZeroConfigurationProcessor processor(zeroConf);
    EXPECT_EQ(log.Count("Create zero conf processor", "DEBUG"), 1u);
    EXPECT_EQ(processor.GetName(), "Zero configuration Manager");
    auto reload = std::make_shared<msg::ReloadMdns>();
    auto envelope = Envelope(reload);
    processor.Execute(envelope);

    EXPECT_EQ(envelope->message, reload);
    EXPECT_EQ(zeroConf->reloadCount, 1);
    // Neither counter goes below zero, so a sum of 0 means that neither start nor stop was called:
    // the processor leaves the whole reload to the handler.
    EXPECT_EQ(zeroConf->startCount + zeroConf->stopCount, 0);
    EXPECT_EQ(log.Count("Reloading ZeroConf", "DEBUG"), 1u);
}

// Payloads of the wrong type and collaborators that are gone: nothing happens but the log.
TEST_F(ReloadProcessorsTest, WrongPayloadsAndGoneCollaboratorsDoNothing) {
    // One combination of processor and payload. The processor is held by its interface, so both
    // kinds run through the same loop.
    struct Case {
        const char* name;
        std::shared_ptr<core::gateway::IQelCoreProcessor> processor;
        std::shared_ptr<msg::IQelCoreMessage> payload;
        const char* errorLog;  // nullptr: no error expected
    };
    // The missing payload and the wrong type lead to the same error text, since a cast of null
    // fails like a cast to the wrong type. A collaborator that is gone is expected to log no
    // error.
    const Case cases[] = {
        {"graphics, wrong payload", std::make_shared<GraphicsReloadedProcessor>(communicator),
         std::make_shared<msg::ReloadMdns>(), "Message is not GraphicsReloadedMessage"},
        {"graphics, no payload", std::make_shared<GraphicsReloadedProcessor>(communicator), nullptr,
         "Message is not GraphicsReloadedMessage"},
        {"graphics, communicator gone", std::make_shared<GraphicsReloadedProcessor>(Gone<FakeCoreCommunicator>()),
         std::make_shared<msg::GraphicsReloadedMessage>(), nullptr},
        {"mdns, wrong payload", std::make_shared<ZeroConfigurationProcessor>(zeroConf),
         std::make_shared<msg::GraphicsReloadedMessage>(), "Message message is not of type ReloadMdns!"},
        {"mdns, no payload", std::make_shared<ZeroConfigurationProcessor>(zeroConf), nullptr,
         "Message message is not of type ReloadMdns!"},
        {"mdns, handler gone", std::make_shared<ZeroConfigurationProcessor>(Gone<FakeZeroConfHandler>()),
         std::make_shared<msg::ReloadMdns>(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The processors are created with the table, and the mDNS ones log on creation. Clearing
        // here keeps those entries and the ones from earlier cases out of the checks.
        log.Clear();
        auto envelope = Envelope(c.payload);
        c.processor->Execute(envelope);
        // For the cases without a payload this compares null with null: the processor must not put
        // a message of its own into the envelope.
        EXPECT_EQ(envelope->message, c.payload);
        // The fakes are shared by all cases and not reset between them, so once a case sends or
        // reloads something, the later cases fail too. The first failing trace is the one to look
        // at.
        EXPECT_TRUE(communicator->sent.empty());
        EXPECT_EQ(zeroConf->reloadCount, 0);
        if (c.errorLog) {
            // Comparing the whole list requires exactly this one error; a second one would fail as
            // well.
            EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{c.errorLog});
            EXPECT_FALSE(log.Contains("Reloading ZeroConf"));
        } else {
            EXPECT_TRUE(log.Messages("ERROR").empty());
        }
    }
}

// Through the core: the daemon's manager with all its processors and slips, the gateway, and
// adapters standing in for the four sides, each accepting what its real counterpart accepts of the
// messages at hand; the web side takes the two replies as well, to show that an answer passes it by.
class ConfigurationRoutingTest : public ::testing::Test {
protected:
    // The signal file is written before the manager is created with its path. The manager is then
    // given to both the communicator, through which processors send messages of their own, and the
    // gateway, through which the adapters do. The adapters come last because they need the
    // gateway. Each test still has to call Init with the collaborators it wants.
    void SetUp() override {
        TempDirectory::Write(signalInfo, R"([{"signalId":2,"description":"Bilge pump"}])");
        manager = std::make_shared<core::CoreMessageManager>(signalInfo, dir.File("is_not_used"));
        coreCommunicator = std::make_shared<core::CoreCommunicator>();
        coreCommunicator->SetCoreMessageManager(manager);
        gateway = std::make_shared<core::gateway::QelCoreGateway>();
        gateway->SetCoreMessageManager(manager);
        const TypeName reloaded = TypeNameOf<msg::GraphicsReloadedMessage>();
        const TypeName settings = TypeNameOf<msg::SettingReplyMessage>();
        const TypeName configuration = TypeNameOf<msg::ChannelConfigurationReply>();
        const TypeName status = TypeNameOf<msg::MfdStatusUpdateMessage>();
        // The number is the adapter's id, which the journal shows as "adapter 3"; the list holds
        // the message types that the adapter takes. Both decide the expected deliveries below.
        bus = Adapter(3, {TypeNameOf<msg::RequestN2kSync>()});
        grpc = Adapter(0, {reloaded, settings, configuration, status});
        // Takes the same replies as the gRPC side. Only with this overlap does a reply seen at
        // adapter 0 alone show that it was routed by its origin and not by its type.
        web = Adapter(5, {status, settings, configuration});
        internal = Adapter(1, {reloaded});
    }

    // The settings store was created with the loop, so the fixture lets go of it before the loop
    // is closed. CloseAll has to return 0 for the test to pass.
    void TearDown() override {
        settingsStore.reset();
        EXPECT_EQ(loop->CloseAll(), 0);
    }

    // Creates an adapter, registers it with the gateway and records the content of what it
    // receives. All adapters add to the same journal and the same list, so the entries show the
    // order across the sides and not just within one.
    std::shared_ptr<FakeAdapter> Adapter(uint8_t id, std::initializer_list<TypeName> types) {
        auto adapter = std::make_shared<FakeAdapter>(gateway, id, types, journal);
        gateway->AddAdapter(adapter);
        // An entry is added for every received message, null if its content is of no interest.
        // Skipping those would shift the list against the journal, and the indices used in the
        // tests would no longer fit both.
        adapter->onReceive = [this](msg::IQelCoreMessage& message) { received.push_back(Copy(message)); };
        return adapter;
    }

    // Passes the reader and the collection through as given, null included, which one test relies
    // on. The other collaborators are the same in every test.
    void Init(std::shared_ptr<core::ISettingsReader> reader, std::shared_ptr<MfdChannelCollection> collection) {
        manager->Init(reader, collection, coreCommunicator, nullptr, serviceProvider, zeroConf);
    }

    // One full pass: the manager first works through the incoming messages and produces outgoing
    // ones, then the gateway delivers these. In the reverse order the answers would wait for the
    // next round.
    void Round() {
        manager->RunFifo();
        gateway->RunFifo();
    }

    // The qualified name is needed because this member hides the free function of the same name;
    // without it the call would look for a member that takes a journal.
    std::vector<std::string> Who() const { return test::Who(*journal); }

    // A copy of a received message whose content the tests look at; null for the others.
    static std::shared_ptr<msg::IQelCoreMessage> Copy(const msg::IQelCoreMessage& message) {
        // The tests look at the content after the round is over, so it is copied here and does not
        // depend on how long the delivered message lives or whether it is changed later.
        if (const auto* settings = dynamic_cast<const msg::SettingReplyMessage*>(&message)) {
            return std::make_shared<msg::SettingReplyMessage>(*settings);
        }
        if (const auto* configuration = dynamic_cast<const msg::ChannelConfigurationReply*>(&message)) {
            return std::make_shared<msg::ChannelConfigurationReply>(*configuration);
        }
        if (const auto* status = dynamic_cast<const msg::MfdStatusUpdateMessage*>(&message)) {
            return std::make_shared<msg::MfdStatusUpdateMessage>(*status);
        }
        return nullptr;
    }

    // The message an adapter received at this place of the journal, as its type.
    template <typename T>
    const T* ReceivedAs(size_t index) const {
        // Gives null for an index past the end, for an entry stored as null and for another type,
        // so one null check in the test covers all three. The pointer belongs to the list and must
        // not be deleted.
        return index < received.size() ? dynamic_cast<const T*>(received[index].get()) : nullptr;
    }

    // The order of the members matters: the signal file's path is made from this directory. The
    // adapters stand last, so they are destroyed before the list that their callbacks write to.
    TempDirectory dir;
    const std::string signalInfo = dir.File("signal-info.json");
    LogCapture log;
    std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::Create();
    std::shared_ptr<core::Settings> settingsStore;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::vector<std::shared_ptr<msg::IQelCoreMessage>> received;  // in journal order
    std::shared_ptr<core::CoreServiceProvider> serviceProvider = std::make_shared<core::CoreServiceProvider>();
    std::shared_ptr<FakeZeroConfHandler> zeroConf = std::make_shared<FakeZeroConfHandler>();
    std::shared_ptr<MfdChannelCollection> channels = std::make_shared<MfdChannelCollection>();
    std::shared_ptr<core::CoreMessageManager> manager;
    std::shared_ptr<core::CoreCommunicator> coreCommunicator;
    std::shared_ptr<core::gateway::QelCoreGateway> gateway;
    std::shared_ptr<FakeAdapter> bus, grpc, web, internal;
};

// Takes the rows from a real settings file through store, reader, processor and gateway, and
// checks that the reply goes to one side with the id of the request.
TEST_F(ConfigurationRoutingTest, SettingsRequestIsAnsweredFromTheSettingsFileToTheAskingSideOnly) {
    using nlohmann::json;
    const std::string localFile = dir.File("qelSettings.json");
    const json document = {
        {"version", "2.1"},
        {"Settings",
         {{{"title", "Language"},
           {"currentSetting", {{"symbol", "en-US"}, {"description", "English"}, {"isExternalSetting", true}}},
           {"possibleChoices", {{{"symbol", "en-US"}, {"description", "English"}}}}},
          {{"title", "Depth"},
           {"currentSetting", {{"symbol", "ft"}, {"description", "Feet"}, {"isOverridden", true}}},
           {"possibleChoices", {{{"symbol", "m"}, {"description", "Meters"}}, {{"symbol", "ft"}, {"description", "Feet"}}}}},
          {{"title", "Temperature"},
           {"currentSetting", {{"symbol", "C"}, {"description", "Celsius"}}},
           {"possibleChoices", json::array()}}}}};
    TempDirectory::Write(localFile, document.dump());
    // Only the first of the two files exists; the second path points to a file that is never
    // written.
    settingsStore = std::make_shared<core::Settings>(localFile, dir.File("ostrelsettings.json"), loop);
    settingsStore->Init({}, zeroConf);
    Init(std::make_shared<core::SettingsReader>(settingsStore), channels);

    auto request = std::make_shared<msg::SettingsRequestMessage>();
    request->requestId = "call-12";
    grpc->SendToCore(request);
    Round();

    // The web adapter accepts this reply type too, so its absence from the list is the actual
    // proof that only the asking side is answered.
    ASSERT_EQ(Who(), std::vector<std::string>{"adapter 0"});
    EXPECT_EQ((*journal)[0].requestId, "call-12");
    const auto* reply = ReceivedAs<msg::SettingReplyMessage>(0);
    ASSERT_NE(reply, nullptr);
    // A flag that is missing in the file counts as false: "Depth" has no isExternalSetting and
    // shows only the overridden tag, and "Temperature" has neither flag and shows none.
    EXPECT_EQ(Describe(reply->rows), (std::vector<std::string>{
                                         "Language: en-US/English [external] | en-US/English",
                                         "Depth: ft/Feet [overridden] | m/Meters ft/Feet",
                                         "Temperature: C/Celsius |",
                                     }));
}

TEST_F(ConfigurationRoutingTest, ChannelConfigurationRequestIsAnsweredWith500EntriesToTheAskingSideOnly) {
    // The settings reader is left out, as this request needs only the channel collection.
    Init(nullptr, channels);
    auto request = std::make_shared<msg::ChannelConfigurationRequest>();
    request->requestId = "call-3";
    grpc->SendToCore(request);
    Round();

    ASSERT_EQ(Who(), std::vector<std::string>{"adapter 0"});
    // The processor's own reply has no id; the one seen here was put in on the way out, which lets
    // the caller match the answer to its call.
    EXPECT_EQ((*journal)[0].requestId, "call-3");
    const auto* reply = ReceivedAs<msg::ChannelConfigurationReply>(0);
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(reply->channels.size(), 500u);
    EXPECT_EQ(reply->channels[1].description, "Bilge pump");  // loaded by the manager's Init
}

// Both requests are queued before a single round, so this also shows that one round handles more
// than one message and keeps their order.
TEST_F(ConfigurationRoutingTest, WithoutReaderOrCollectionRequestsAreStillAnsweredEmpty) {
    Init(nullptr, nullptr);
    auto settings = std::make_shared<msg::SettingsRequestMessage>();
    settings->requestId = "call-1";
    auto configuration = std::make_shared<msg::ChannelConfigurationRequest>();
    configuration->requestId = "call-2";
    grpc->SendToCore(settings);
    grpc->SendToCore(configuration);
    Round();

    ASSERT_EQ(Who(), (std::vector<std::string>{"adapter 0", "adapter 0"}));
    // Position 0 belongs to the settings request and position 1 to the channel request, in the
    // order they were sent.
    const auto* settingsReply = ReceivedAs<msg::SettingReplyMessage>(0);
    const auto* configurationReply = ReceivedAs<msg::ChannelConfigurationReply>(1);
    ASSERT_NE(settingsReply, nullptr);
    ASSERT_NE(configurationReply, nullptr);
    EXPECT_TRUE(settingsReply->rows.empty());
    EXPECT_TRUE(configurationReply->channels.empty());
    EXPECT_EQ((*journal)[1].requestId, "call-2");
    // Missing collaborators leave the replies empty but do not remove the steps: both requests
    // still find their path in the manager.
    EXPECT_FALSE(log.Contains("Can't find path for:"));
}

// Follows one order that sets off two further messages, the cache reset and the re-sync, and
// expects everything to be handled and delivered in a single round.
TEST_F(ConfigurationRoutingTest, GraphicsReloadClearsTheCacheAndResyncsTheBusInTheSameRound) {
    Init(nullptr, channels);
    // Gives channel 2 a status first. Without it, the invalid status checked at the end would not
    // show that the reset did anything.
    channels->GetMfdChannel(2)->get().Update(msg::kChannelKindPulse, {0x01}, 0x01);
    // Only the text changes, from "Bilge pump" to "Bilge pump aft". Finding the new text in the
    // channel later proves that the file was read again during the reload and not just at Init.
    TempDirectory::Write(signalInfo, R"([{"signalId":2,"description":"Bilge pump aft"}])");  // the new package

    internal->SendToCore(std::make_shared<msg::GraphicsReloadedMessage>());
    Round();

    // The reload message itself first (to both gRPC sides: it is no request), then the cleared
    // status from the ResetCache, then the re-sync.
    ASSERT_EQ(Who(), (std::vector<std::string>{"adapter 0", "adapter 1", "adapter 0", "adapter 5", "adapter 3"}));
    EXPECT_EQ((*journal)[0].type, TypeNameOf<msg::GraphicsReloadedMessage>());
    EXPECT_EQ((*journal)[1].type, TypeNameOf<msg::GraphicsReloadedMessage>());
    EXPECT_EQ((*journal)[2].type, TypeNameOf<msg::MfdStatusUpdateMessage>());
    EXPECT_EQ((*journal)[4].type, TypeNameOf<msg::RequestN2kSync>());
    // Position 3 is the web side's delivery of the cleared status; position 2 is the gRPC side's
    // delivery of the same type.
    const auto* cleared = ReceivedAs<msg::MfdStatusUpdateMessage>(3);
    ASSERT_NE(cleared, nullptr);
    // A cleared cache is reported as an update without entries, not as 500 entries with empty
    // values.
    EXPECT_TRUE(cleared->updates.empty());
    EXPECT_FALSE(channels->GetMfdChannel(2)->get().statusValid);
    EXPECT_EQ(channels->GetMfdChannel(2)->get().description, "Bilge pump aft");
    EXPECT_EQ(log.Count("Executing path: GraphicsReloaded command", "DEBUG"), 1u);
    // The messages that the processor sent during the round have been taken out as well, so
    // nothing waits for a second round.
    EXPECT_FALSE(manager->HasOutgoingMessages());
}

// The order has an effect only inside the core: the handler is called once, and no adapter
// receives anything.
TEST_F(ConfigurationRoutingTest, MdnsReloadOrderReloadsThePublicationsOnce) {
    Init(nullptr, channels);
    // Checked before the order is sent: Init creates the processor, and it does so once.
    EXPECT_EQ(log.Count("Create zero conf processor", "DEBUG"), 1u);
    internal->SendToCore(std::make_shared<msg::ReloadMdns>());
    Round();

    EXPECT_EQ(zeroConf->reloadCount, 1);
    EXPECT_EQ(log.Count("Executing path: Zero configuration Manager", "DEBUG"), 1u);
    EXPECT_EQ(log.Count("Reloading ZeroConf", "DEBUG"), 1u);
    EXPECT_TRUE(journal->empty());  // no side takes the order itself
    // An order that no side accepts is a normal case here and must not be logged as an error.
    EXPECT_TRUE(log.Messages("ERROR").empty());
}

}  // namespace
}  // namespace qel::test
