// The core's alert processors: the update processor keeping the alert collection and sending each
// changed alert on, the command processor answering the clients from it; and their road through the
// core between the bus side and the client sides.
#include "base/gateway/messages.h"
#include "base/gateway/type_name.h"
#include "core/core_communicator.h"
#include "core/core_message_manager.h"
#include "core/core_service_provider.h"
#include "core/gateway/qel_core_gateway.h"
#include "core/nmea_alert_collection.h"
#include "core/processors/alert_cmd_processor.h"
#include "core/processors/alert_update_processor.h"
#include "support/fake_core_communicator.h"
#include "support/fake_gateway.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel::core::processors {
namespace {

namespace msg = base::gateway::messages;
using Bytes = std::vector<uint8_t>;
using gateway::QelCoreGatewayInternalMessage;

// The 3 is the same number the bus adapter gets in AlertRoutingTest. The processor tests use this
// one helper for bus updates and client requests alike.
std::shared_ptr<QelCoreGatewayInternalMessage> Envelope(std::shared_ptr<msg::IQelCoreMessage> message) {
    return std::make_shared<QelCoreGatewayInternalMessage>(3, std::move(message));
}

// Gives the fields recognisable values, and the tests compare stored alerts and outgoing orders
// with the same literals, so a value changed here has to change there too. Neighbouring fields
// such as system 6, subsystem 7 and instance 8 differ, so a copy that swaps them fails.
std::shared_ptr<msg::AlertBusUpdateMessage> Update(uint16_t id, uint8_t source = 35, uint8_t state = 1) {
    auto update = std::make_shared<msg::AlertBusUpdateMessage>();
    update->alertId = id;
    update->alertType = 2;
    update->alertCategory = 1;
    update->alertSystem = 6;
    update->alertSubSystem = 7;
    // Eight different bytes make a narrowed or byte-swapped copy visible: cut to 32 bits, the
    // value would read 0x05060708.
    update->dataSourceNetworkName = 0x0102030405060708ULL;
    update->dataSourceInstance = 8;
    update->dataSourceIndexSource = 9;
    update->alertOccurrenceNumber = 10;
    update->temporarySilenceStatus = 1;
    update->acknowledgeStatus = 0;
    update->escalationStatus = 1;
    update->temporarySilenceSupport = 0;
    update->acknowledgeSupport = 1;
    update->escalationSupport = 1;
    // Index 15 is set so that a copy stopping short of it loses the 0xAB.
    update->reservedBytes[15] = 0xAB;
    update->triggerConditionThresholdStatus = 0x21;
    update->alertPriority = 3;
    update->alertState = state;
    update->sourceAddress = source;
    return update;
}

// The byte vectors go into the message unchanged. In the samples below that aren't empty, the
// first byte equals the length of the whole vector, as in {0x03, 0x01, 'a'} with three bytes.
std::shared_ptr<msg::AlertBusTextUpdateMessage> Text(uint16_t id, uint8_t language, Bytes text, Bytes location) {
    auto update = std::make_shared<msg::AlertBusTextUpdateMessage>();
    update->alertId = id;
    update->languageId = language;
    update->alertTextDescription = std::move(text);
    update->alertLocationTextDescription = std::move(location);
    return update;
}

// Both processors work on one communicator and one collection, so an alert stored through the
// update processor is what the command processor answers from. GoogleTest builds a new fixture for
// each test, so no alert carries over from one test to the next.
class AlertProcessorsTest : public ::testing::Test {
protected:
    // The type names of what was posted, in order, then forgets them.
    std::vector<const char*> TakePosted() {
        // These are pointers, and comparing the vectors compares addresses, not text. The checks
        // therefore rely on GetTypeName and TypeNameOf giving the same pointer for the same type.
        std::vector<const char*> types;
        for (const auto& message : communicator->sent) {
            types.push_back(message->GetTypeName());
        }
        communicator->sent.clear();
        return types;
    }

    // Members are initialised in the order they are declared: the collection needs the
    // communicator, and the processors need both, so these four lines can't be reordered.
    std::shared_ptr<test::FakeCoreCommunicator> communicator = std::make_shared<test::FakeCoreCommunicator>();
    std::shared_ptr<NmeaAlertCollection> alerts = std::make_shared<NmeaAlertCollection>(communicator);
    AlertUpdateProcessor update{communicator, alerts};
    AlertCmdProcessor command{communicator, alerts};
    const char* const kStatus = base::gateway::TypeNameOf<msg::AlertStatusMessage>();
    const char* const kTextRequest = base::gateway::TypeNameOf<msg::AlertBusTextRequestMessage>();
};

// ---- update processor ---------------------------------------------------------------------------

TEST_F(AlertProcessorsTest, TheFirstUpdateOfAnAlertAlsoAsksForItsTexts) {
    EXPECT_EQ(update.GetName(), "Alert update processor");
    const auto envelope = Envelope(Update(12));
    // Execute may swap the message inside the envelope, which is how the command processor
    // replies, so the original pointer is kept to show that an update is not replaced.
    const auto payload = envelope->message;
    update.Execute(envelope);
    EXPECT_EQ(envelope->message, payload);  // left as it came
    EXPECT_EQ(TakePosted(), (std::vector<const char*>{kStatus, kTextRequest}));

    // Same id, new state: the status goes out again, but the text request does not, because the
    // first update already set textRequested.
    update.Execute(Envelope(Update(12, 35, 2)));
    // Fetched before TakePosted empties the sent list. The statuses of the first update were
    // cleared above, so index 0 belongs to the second update.
    const auto status = communicator->SentOfType<msg::AlertStatusMessage>();
    ASSERT_EQ(TakePosted(), std::vector<const char*>{kStatus});
    EXPECT_EQ(status[0]->alertId, 12);
    EXPECT_EQ(status[0]->alertState, 2);
    EXPECT_EQ(status[0]->alertSource, 35);
    EXPECT_TRUE(status[0]->requestId.empty());

    const NmeaAlert& alert = *alerts->FindAlert(12);
    EXPECT_TRUE(alert.textRequested);
    EXPECT_EQ(alert.alertType, 2);
    EXPECT_EQ(alert.alertCategory, 1);
    EXPECT_EQ(alert.alertSystem, 6);
    EXPECT_EQ(alert.alertSubSystem, 7);
    EXPECT_EQ(alert.dataSourceNetworkName, 0x0102030405060708ULL);
    EXPECT_EQ(alert.dataSourceInstance, 8);
    EXPECT_EQ(alert.dataSourceIndexSource, 9);
    EXPECT_EQ(alert.alertOccurrenceNumber, 10);
    EXPECT_EQ(alert.temporarySilenceStatus, 1);
    EXPECT_EQ(alert.acknowledgeStatus, 0);
    EXPECT_EQ(alert.escalationStatus, 1);
    EXPECT_EQ(alert.temporarySilenceSupport, 0);
    EXPECT_EQ(alert.acknowledgeSupport, 1);
    EXPECT_EQ(alert.escalationSupport, 1);
    EXPECT_EQ(alert.reservedBytes[15], 0xAB);
    EXPECT_EQ(alert.triggerConditionThresholdStatus, 0x21);
    EXPECT_EQ(alert.alertPriority, 3);
    EXPECT_EQ(alert.alertState, 2);
    EXPECT_EQ(alert.alertSource, 35);
}

TEST_F(AlertProcessorsTest, TextsAreKeptPerLanguageAndSentOn) {
    // No update for alert 40 came before, so the text message alone creates the record.
    update.Execute(Envelope(Text(40, 0, {0x03, 0x01, 'a'}, {0x02, 0x01})));
    EXPECT_EQ(TakePosted(), std::vector<const char*>{kStatus});  // texts ask for no texts
    // The empty location text overwrites the earlier {0x02, 0x01} rather than being skipped, so
    // language 0 ends with an empty entry in locationTexts.
    update.Execute(Envelope(Text(40, 0, {0x03, 0x01, 'b'}, {})));           // replaces
    update.Execute(Envelope(Text(40, 19, {0x03, 0x01, 's'}, {0x03, 0x01, 'l'})));  // added beside

    const NmeaAlert& alert = *alerts->FindAlert(40);
    EXPECT_TRUE(alert.hasTexts);
    // Still false although texts are present: the flag tells whether they were asked for, not
    // whether they arrived.
    EXPECT_FALSE(alert.textRequested);
    EXPECT_EQ(alert.texts, (std::map<uint8_t, Bytes>{{0, {0x03, 0x01, 'b'}}, {19, {0x03, 0x01, 's'}}}));
    EXPECT_EQ(alert.locationTexts, (std::map<uint8_t, Bytes>{{0, {}}, {19, {0x03, 0x01, 'l'}}}));

    const auto status = communicator->SentOfType<msg::AlertStatusMessage>();
    ASSERT_EQ(status.size(), 2u);
    // The record keys its texts by numeric language id, while the status carries locale names: 0
    // becomes en-US and 19 becomes sv-SE. The second status holds both languages, so each status
    // carries all the texts known so far, not just the one that changed.
    EXPECT_EQ(status[1]->alertTexts,
              (std::map<std::string, Bytes>{{"en-US", {0x03, 0x01, 'b'}}, {"sv-SE", {0x03, 0x01, 's'}}}));
}

TEST_F(AlertProcessorsTest, AConfigurationSetsTheEnabledField) {
    auto configuration = std::make_shared<msg::AlertBusConfigurationUpdateMessage>();
    configuration->alertId = 7;
    configuration->alertControl = 1;
    // As with texts, a configuration for an id not seen before creates the record.
    update.Execute(Envelope(configuration));
    EXPECT_EQ(alerts->FindAlert(7)->enabled, 1);
    const auto status = communicator->SentOfType<msg::AlertStatusMessage>();
    EXPECT_EQ(TakePosted(), std::vector<const char*>{kStatus});
    EXPECT_EQ(status[0]->enabled, 1);
}

TEST_F(AlertProcessorsTest, AResetMakesTheNextUpdateAskForTextsAgain) {
    update.Execute(Envelope(Update(12)));
    update.Execute(Envelope(Text(12, 0, {0x02, 0x01}, {})));
    TakePosted();
    // The reset clears the textRequested mark but keeps the stored texts, and posts nothing
    // itself.
    update.Execute(Envelope(std::make_shared<msg::AlertResetTextsMessage>()));
    EXPECT_TRUE(TakePosted().empty());
    EXPECT_FALSE(alerts->FindAlert(12)->textRequested);
    EXPECT_TRUE(alerts->FindAlert(12)->hasTexts);
    update.Execute(Envelope(Update(12)));
    // The request goes out although hasTexts is still true, so the decision rests on textRequested
    // alone.
    EXPECT_EQ(TakePosted(), (std::vector<const char*>{kStatus, kTextRequest}));
}

TEST_F(AlertProcessorsTest, OtherMessagesAndGoneCollaborators) {
    test::LogCapture logs;
    // The update processor passes over a message it doesn't handle without a log line, unlike the
    // command processor, which logs an unknown message.
    update.Execute(Envelope(std::make_shared<msg::AlertsRequestMessage>()));
    EXPECT_TRUE(TakePosted().empty());
    EXPECT_TRUE(logs.Lines().empty());

    // Without the communicator the alert is still stored, and its texts count as asked for.
    communicator.reset();
    update.Execute(Envelope(Update(3)));
    EXPECT_TRUE(alerts->FindAlert(3)->textRequested);

    // Without the collection nothing happens.
    const std::weak_ptr<NmeaAlertCollection> gone = alerts;
    alerts.reset();
    EXPECT_TRUE(gone.expired());
    update.Execute(Envelope(Update(4)));
    command.Execute(Envelope(std::make_shared<msg::AlertsRequestMessage>()));
    // The command processor's usual handling line is missing as well, so it gives up on the
    // missing collection before it logs.
    EXPECT_TRUE(logs.Lines().empty());
}

// ---- command processor --------------------------------------------------------------------------

TEST_F(AlertProcessorsTest, AllAlertsAreAnsweredInAscendingIdOrder) {
    EXPECT_EQ(command.GetName(), "AlertCmd processor");
    const auto empty = Envelope(std::make_shared<msg::AlertsRequestMessage>());
    command.Execute(empty);
    const auto emptyReply = std::dynamic_pointer_cast<msg::AlertStatusReply>(empty->message);
    ASSERT_NE(emptyReply, nullptr);
    EXPECT_TRUE(emptyReply->alerts.empty());

    // Stored out of order on purpose, so that 5, 17, 30 in the reply can't be mere insertion
    // order.
    for (const uint16_t id : {30, 5, 17}) {
        update.Execute(Envelope(Update(id)));
    }
    TakePosted();
    test::LogCapture logs;
    const auto envelope = Envelope(std::make_shared<msg::AlertsRequestMessage>());
    command.Execute(envelope);
    // The exact text matters here, and its prefix differs from what GetName returns.
    EXPECT_EQ(logs.Messages("TRACE"),
              std::vector<std::string>{"AlertsRequestProcessor::Execute - Handling AlertsRequestMessage"});
    const auto reply = std::dynamic_pointer_cast<msg::AlertStatusReply>(envelope->message);
    ASSERT_NE(reply, nullptr);
    std::vector<uint16_t> ids;
    for (const auto& alert : reply->alerts) {
        ids.push_back(alert.alertId);
    }
    EXPECT_EQ(ids, (std::vector<uint16_t>{5, 17, 30}));
    EXPECT_TRUE(reply->requestId.empty());
    EXPECT_TRUE(TakePosted().empty());
}

TEST_F(AlertProcessorsTest, AnAcknowledgementGoesToTheDeviceThatRaisedTheAlert) {
    update.Execute(Envelope(Update(12, 35, 4)));
    TakePosted();
    auto acknowledge = std::make_shared<msg::AlertAcknowledgeMessage>();
    acknowledge->alertId = 12;
    const auto envelope = Envelope(acknowledge);
    command.Execute(envelope);
    // An acknowledgement gets no reply in the envelope; its only result is the order posted to the
    // bus.
    EXPECT_EQ(envelope->message, acknowledge);
    const auto orders = communicator->SentOfType<msg::AlertBusAcknowledgeMessage>();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(communicator->sent.size(), 1u);
    // The client names just the alert id. The remaining fields come from the stored record, and
    // the address the update came from, 35, becomes the destination.
    const msg::AlertBusAcknowledgeMessage& order = *orders[0];
    EXPECT_EQ(order.alertId, 12);
    EXPECT_EQ(order.alertType, 2);
    EXPECT_EQ(order.alertCategory, 1);
    EXPECT_EQ(order.alertSystem, 6);
    EXPECT_EQ(order.alertSubSystem, 7);
    EXPECT_EQ(order.dataSourceNetworkName, 0x0102030405060708ULL);
    EXPECT_EQ(order.dataSourceInstance, 8);
    EXPECT_EQ(order.dataSourceIndexSource, 9);
    EXPECT_EQ(order.alertOccurrenceNumber, 10);
    EXPECT_EQ(order.alertState, 4);
    EXPECT_EQ(order.destinationAddress, 35);
    EXPECT_EQ(alerts->FindAlert(12)->acknowledgeStatus, 0);  // the bus reports the new state
}

TEST_F(AlertProcessorsTest, AnEnableOrderGoesToTheDeviceThatRaisedTheAlert) {
    update.Execute(Envelope(Update(12, 35)));
    TakePosted();
    auto enable = std::make_shared<msg::AlertEnableDisableMessage>();
    enable->alertId = 12;
    enable->enableValue = 0;
    // The client's enableValue is handed on as alertControl, the field name that a configuration
    // update from the bus also uses.
    command.Execute(Envelope(enable));
    const auto orders = communicator->SentOfType<msg::AlertBusEnableDisableMessage>();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0]->alertId, 12);
    EXPECT_EQ(orders[0]->alertControl, 0);
    EXPECT_EQ(orders[0]->destinationAddress, 35);
}

TEST_F(AlertProcessorsTest, OrdersForUnknownAlertsAndOtherMessagesSendNothing) {
    struct Case {
        const char* name;
        std::shared_ptr<msg::IQelCoreMessage> message;
        const char* log;
    };
    auto acknowledge = std::make_shared<msg::AlertAcknowledgeMessage>();
    acknowledge->alertId = 99;
    auto enable = std::make_shared<msg::AlertEnableDisableMessage>();
    enable->alertId = 99;
    // The log column is the complete output expected for each case. The first two are recognised
    // and logged before the lookup of id 99 fails, so a handling line doesn't mean that an order
    // went out.
    const Case cases[] = {
        {"acknowledgement", acknowledge, "AlertsRequestProcessor::Execute - Handling AlertAcknowledgeMessage"},
        {"enable order", enable, "AlertsRequestProcessor::Execute - Handling AlertEnableDisableMessage"},
        {"other message", std::make_shared<msg::AlertResetTextsMessage>(),
         "AlertsRequestProcessor::Execute - Unknown message"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each pass keeps the lines of earlier cases out of the comparison.
        test::LogCapture logs;
        command.Execute(Envelope(c.message));
        EXPECT_TRUE(communicator->sent.empty());
        EXPECT_EQ(logs.Messages(), std::vector<std::string>{c.log});
        EXPECT_TRUE(alerts->GetAlerts().empty());  // no record is made
    }
}

// ---- through the core ---------------------------------------------------------------------------

class AlertRoutingTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager = std::make_shared<CoreMessageManager>(directory + "/signal-info.json", directory + "/is_not_used");
        coreCommunicator = std::make_shared<CoreCommunicator>();
        coreCommunicator->SetCoreMessageManager(manager);
        // The collection takes the communicator and Init takes both, so they have to exist in this
        // order before the manager is initialised.
        alerts = std::make_shared<NmeaAlertCollection>(coreCommunicator);
        manager->Init(nullptr, nullptr, coreCommunicator, alerts, coreServiceProvider, {});
        gateway = std::make_shared<gateway::QelCoreGateway>();
        gateway->SetCoreMessageManager(manager);
        using base::gateway::TypeNameOf;
        // The type list decides what an adapter is handed. A bus order missing from this list
        // would never show up in the journal, so a test for another order has to add its type
        // here.
        bus = std::make_shared<test::FakeAdapter>(
            gateway, 3,
            std::initializer_list{TypeNameOf<msg::AlertBusTextRequestMessage>(),
                                  TypeNameOf<msg::AlertBusAcknowledgeMessage>()},
            journal);
        const auto clientTypes = {TypeNameOf<msg::AlertStatusMessage>(), TypeNameOf<msg::AlertStatusReply>()};
        // Both client adapters list the same types, which is why a status or a reply reaches each
        // of them.
        grpc = std::make_shared<test::FakeAdapter>(gateway, 0, clientTypes, journal);
        web = std::make_shared<test::FakeAdapter>(gateway, 5, clientTypes, journal);
        for (const auto& adapter : {bus, grpc, web}) {
            gateway->AddAdapter(adapter);
        }
    }

    // The manager runs first, so that what the processors post is ready when the gateway hands
    // messages out. In the opposite order the results would wait for another round.
    void Round() {
        manager->RunFifo();
        gateway->RunFifo();
    }

    std::vector<std::string> Deliveries() const {
        std::vector<std::string> entries;
        for (const test::JournalEntry& entry : *journal) {
            entries.push_back(entry.who + " " + entry.type);
        }
        return entries;
    }

    std::string directory = "/nonexistent";
    // All adapters write to one journal, so it shows the order of deliveries across adapters and
    // not just within each.
    std::shared_ptr<test::Journal> journal = std::make_shared<test::Journal>();
    std::shared_ptr<CoreServiceProvider> coreServiceProvider = std::make_shared<CoreServiceProvider>();
    std::shared_ptr<CoreMessageManager> manager;
    std::shared_ptr<CoreCommunicator> coreCommunicator;
    std::shared_ptr<NmeaAlertCollection> alerts;
    std::shared_ptr<gateway::QelCoreGateway> gateway;
    std::shared_ptr<test::FakeAdapter> bus, grpc, web;
};

TEST_F(AlertRoutingTest, ABusAlertReachesTheClientsAndItsTextRequestTheBusInOneRound) {
    bus->SendToCore(Update(12));
    Round();
    const std::string status = base::gateway::TypeNameOf<msg::AlertStatusMessage>();
    const std::string request = base::gateway::TypeNameOf<msg::AlertBusTextRequestMessage>();
    // Deliveries follow the order of posting, status before text request, and not the order in
    // which adapters were added, where the bus comes first.
    EXPECT_EQ(Deliveries(), (std::vector<std::string>{"adapter 0 " + status, "adapter 5 " + status,
                                                      "adapter 3 " + request}));
}

TEST_F(AlertRoutingTest, TheAnswerToAnAlertsRequestGoesToBothClientSides) {
    bus->SendToCore(Update(30));
    bus->SendToCore(Update(5));
    Round();
    // Drops the statuses and text requests caused by the two updates, leaving only what the
    // request brings about.
    journal->clear();
    std::vector<std::vector<uint16_t>> replies;
    // The journal keeps only who received which type, so the ids are read here, on receipt. Each
    // reply opens a new inner list, so {{5, 30}} also proves that the web side got exactly one.
    web->onReceive = [&replies](msg::IQelCoreMessage& message) {
        if (auto* reply = dynamic_cast<msg::AlertStatusReply*>(&message)) {
            replies.emplace_back();
            for (const auto& alert : reply->alerts) {
                replies.back().push_back(alert.alertId);
            }
        }
    };
    auto requestMessage = std::make_shared<msg::AlertsRequestMessage>();
    requestMessage->requestId = "7";
    web->SendToCore(requestMessage);
    Round();
    const std::string reply = base::gateway::TypeNameOf<msg::AlertStatusReply>();
    // Web asked, yet adapter 0 gets the reply too: it is delivered by type, not addressed to the
    // one who asked.
    EXPECT_EQ(Deliveries(), (std::vector<std::string>{"adapter 0 " + reply, "adapter 5 " + reply}));
    EXPECT_EQ(replies, (std::vector<std::vector<uint16_t>>{{5, 30}}));
}

TEST_F(AlertRoutingTest, AnAcknowledgementFromAClientReachesTheBusSideOnly) {
    bus->SendToCore(Update(12, 44));
    Round();
    journal->clear();
    auto acknowledge = std::make_shared<msg::AlertAcknowledgeMessage>();
    acknowledge->alertId = 12;
    web->SendToCore(acknowledge);
    Round();
    // The single entry also shows that no status follows, since the stored alert stays as it was
    // until the bus reports a change. The client's own message remains in its envelope, but no
    // adapter lists that type.
    EXPECT_EQ(Deliveries(), std::vector<std::string>{"adapter 3 " + std::string(base::gateway::TypeNameOf<
                                                                               msg::AlertBusAcknowledgeMessage>())});
}

}  // namespace
}  // namespace qel::core::processors
