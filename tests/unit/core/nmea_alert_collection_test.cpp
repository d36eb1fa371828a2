// The alert collection: one record per alert id, and the ten-minute sync that asks again for the
// texts that never came.
#include "core/nmea_alert_collection.h"

#include "base/gateway/alert_bus_text_request_message.h"
#include "support/fake_core_communicator.h"
#include "support/fake_system_time.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel::core {
namespace {

namespace msg = base::gateway::messages;
using std::chrono::seconds;

// Drives the alert collection with a fake clock and a fake communicator, both handed to its
// constructor. The tests create records through GetAlert, set the request flags by hand, advance
// the clock, call CyclicCheck and read the posted text requests back through TakeRequests. Time
// counts from the collection's construction, its last sync or its last reset, so the clock steps
// within a test add up.
class NmeaAlertCollectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        communicator = std::make_shared<test::FakeCoreCommunicator>();
        clock = std::make_shared<test::FakeSystemTime>();
        collection = std::make_shared<NmeaAlertCollection>(communicator, clock);
    }

    // The alert ids of the text requests posted so far, then forgets them.
    std::vector<uint16_t> TakeRequests() {
        std::vector<uint16_t> ids;
        for (const auto& request : communicator->SentOfType<msg::AlertBusTextRequestMessage>()) {
            ids.push_back(request->alertId);
        }
        // Clearing drops posted messages of every type, so the next call returns just what was
        // posted after this one.
        communicator->sent.clear();
        return ids;
    }

    // The collection holds the communicator weakly, so this member keeps it alive; resetting it
    // takes the communicator away from the collection.
    std::shared_ptr<test::FakeCoreCommunicator> communicator;
    std::shared_ptr<test::FakeSystemTime> clock;
    std::shared_ptr<NmeaAlertCollection> collection;
};

TEST_F(NmeaAlertCollectionTest, GetAlertMakesOneEmptyRecordPerId) {
    // The lookup has to come before GetAlert, which would create the record; FindAlert on an
    // unknown id gives null and creates nothing.
    EXPECT_EQ(collection->FindAlert(12), nullptr);
    const std::shared_ptr<NmeaAlert> alert = collection->GetAlert(12);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->alertId, 12);
    EXPECT_EQ(alert->alertType, 0);
    EXPECT_EQ(alert->dataSourceNetworkName, 0u);
    EXPECT_EQ(alert->alertState, 0);
    EXPECT_EQ(alert->enabled, 0);
    EXPECT_EQ(alert->alertSource, 0);
    EXPECT_FALSE(alert->textRequested);
    EXPECT_FALSE(alert->hasTexts);
    EXPECT_TRUE(alert->texts.empty());
    EXPECT_TRUE(alert->locationTexts.empty());
    EXPECT_EQ(alert->reservedBytes, (std::array<uint8_t, 16>{}));

    // A change made through the first pointer must show up in later lookups, which proves that
    // they return the same record and not a copy.
    alert->alertState = 3;
    EXPECT_EQ(collection->GetAlert(12), alert);
    EXPECT_EQ(collection->FindAlert(12), alert);
    EXPECT_EQ(collection->GetAlert(12)->alertState, 3);
    EXPECT_EQ(collection->GetAlerts().size(), 1u);
}

TEST_F(NmeaAlertCollectionTest, RecordsAreKeptInAscendingIdOrder) {
    // 0x10005 does not fit in 16 bits: its low half is 5, so it shares its alertId with key 5 but
    // keeps a record of its own.
    for (const uint32_t id : {30u, 5u, 17u, 0x10005u}) {
        collection->GetAlert(id);
    }
    std::vector<uint32_t> keys;
    std::vector<uint16_t> ids;
    for (const auto& [key, alert] : collection->GetAlerts()) {
        keys.push_back(key);
        ids.push_back(alert->alertId);
    }
    EXPECT_EQ(keys, (std::vector<uint32_t>{5, 17, 30, 0x10005}));
    EXPECT_EQ(ids, (std::vector<uint16_t>{5, 17, 30, 5}));  // the record holds the low 16 bits
}

TEST_F(NmeaAlertCollectionTest, TheTextSyncAsksOnceForTextsThatNeverCame) {
    collection->GetAlert(1)->textRequested = true;  // asked, no answer
    collection->GetAlert(2);                        // never asked
    const auto answered = collection->GetAlert(3);  // asked and answered
    answered->textRequested = true;
    answered->hasTexts = true;
    collection->GetAlert(4)->hasTexts = true;  // texts without a request

    clock->Advance(seconds(600));
    collection->CyclicCheck();
    EXPECT_TRUE(TakeRequests().empty());  // not more than ten minutes yet
    EXPECT_TRUE(collection->FindAlert(1)->textRequested);

    // The check at 600 seconds did not restart the interval, so one more second brings the
    // difference to 601, the number in the trace line.
    clock->Advance(seconds(1));
    test::LogCapture logs;
    collection->CyclicCheck();
    // Record 1 alone has a request and no texts; 2 and 4 were never asked for, and 3 has its
    // answer.
    EXPECT_EQ(TakeRequests(), std::vector<uint16_t>{1});
    EXPECT_EQ(logs.Messages("TRACE"),
              (std::vector<std::string>{
                  "NmeaAlertCollection::CyclicCheck() - time diff: 601",
                  "NmeaAlertCollection::CyclicCheck() - Syncing alert texts for texts that doesn't have texts."}));
    EXPECT_FALSE(collection->FindAlert(1)->textRequested);
    EXPECT_TRUE(answered->textRequested);  // records with texts are left alone

    // Until the flag is set again, later syncs do not ask again.
    clock->Advance(seconds(1200));
    // A sync is due again after 1200 seconds, but the last one cleared the flag of record 1, so
    // nothing is left to ask for.
    collection->CyclicCheck();
    EXPECT_TRUE(TakeRequests().empty());
}

TEST_F(NmeaAlertCollectionTest, WithChecksEveryMinuteASyncFollowsElevenChecksAfterTheLast) {
    const std::shared_ptr<NmeaAlert> alert = collection->GetAlert(7);
    std::vector<int> syncMinutes;
    for (int minute = 1; minute <= 30; ++minute) {
        // Each sync clears the flag, so without setting it every round only the first sync would
        // post a request.
        alert->textRequested = true;  // as the update processor does on each update without texts
        clock->Advance(seconds(60));
        collection->CyclicCheck();
        if (!TakeRequests().empty()) {
            syncMinutes.push_back(minute);
        }
    }
    // Minute 10 is exactly 600 seconds and not yet past the limit; minute 11 is 660, syncs and
    // restarts the interval. The next is due at 22, and 33 lies beyond the loop.
    EXPECT_EQ(syncMinutes, (std::vector<int>{11, 22}));
}

TEST_F(NmeaAlertCollectionTest, ResetAllTextsForgetsTheRequestsAndRestartsTheInterval) {
    const std::shared_ptr<NmeaAlert> alert = collection->GetAlert(9);
    alert->textRequested = true;
    alert->hasTexts = true;
    alert->texts[0] = {0x03, 0x01, 'A'};
    collection->GetAlert(10)->textRequested = true;
    clock->Advance(seconds(500));

    test::LogCapture logs;
    collection->ResetAllTexts();
    EXPECT_EQ(logs.Messages("TRACE"), std::vector<std::string>{"NmeaAlertCollection::ResetAllTexts()"});
    EXPECT_FALSE(alert->textRequested);
    EXPECT_FALSE(collection->FindAlert(10)->textRequested);
    EXPECT_TRUE(alert->hasTexts);  // the texts stay
    EXPECT_EQ(alert->texts.size(), 1u);

    collection->GetAlert(10)->textRequested = true;
    // This is 1099 seconds after construction but 599 after the reset, so the silence shows that
    // the reset restarted the interval. Two more seconds make 601.
    clock->Advance(seconds(599));
    collection->CyclicCheck();
    EXPECT_TRUE(TakeRequests().empty());
    clock->Advance(seconds(2));
    collection->CyclicCheck();
    EXPECT_EQ(TakeRequests(), std::vector<uint16_t>{10});
}

TEST_F(NmeaAlertCollectionTest, WithoutTheCommunicatorTheFlagIsClearedAllTheSame) {
    collection->GetAlert(1)->textRequested = true;
    const std::weak_ptr<test::FakeCoreCommunicator> gone = communicator;
    communicator.reset();
    EXPECT_TRUE(gone.expired());  // held weakly
    clock->Advance(seconds(601));
    collection->CyclicCheck();
    // The request went nowhere, yet the flag is cleared, so a later sync does not ask for this
    // text until the flag is set again.
    EXPECT_FALSE(collection->FindAlert(1)->textRequested);
}

}  // namespace
}  // namespace qel::core
