// The core processors that follow the display bridge: presence and heartbeat, the re-syncs it
// triggers, the graphics package's first-use marker, and the five-minute re-sync.
#include "base/gateway/alert_bus_request_message.h"
#include "base/gateway/alert_reset_texts_message.h"
#include "base/gateway/request_n2k_sync.h"
#include "base/gateway/reset_cache.h"
#include "base/gateway/service_provider_message.h"
#include "base/gateway/set_all_mfd_channels_unavailable.h"
#include "base/gateway/timer_event_message.h"
#include "core/core_service_provider.h"
#include "core/processors/cyclic_resync_processor.h"
#include "core/processors/device_used_processor.h"
#include "core/processors/service_provider_processor.h"
#include "support/fake_core_communicator.h"
#include "support/fake_system_time.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace qel::core::processors {
namespace {

namespace msg = base::gateway::messages;
using gateway::QelCoreGatewayInternalMessage;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Wraps a payload the way processors receive it. The tests look at the payload alone, so the
// number is the same for every envelope.
std::shared_ptr<QelCoreGatewayInternalMessage> Envelope(std::shared_ptr<msg::IQelCoreMessage> message) {
    return std::make_shared<QelCoreGatewayInternalMessage>(3, std::move(message));
}

// The tag tells a processor which period has passed, and each processor reacts to one tag and
// ignores the others.
std::shared_ptr<QelCoreGatewayInternalMessage> Tick(uint8_t tag) {
    auto timer = std::make_shared<msg::TimerEventMessage>();
    timer->periodTag = tag;
    return Envelope(timer);
}

// Builds the provider's announcement, or with available set to false the notice that it is gone.
// Unit, address and service byte are fixed values that the time-out test looks for again in the
// notice the processor posts.
std::shared_ptr<QelCoreGatewayInternalMessage> Announcement(uint32_t checksum, bool available = true) {
    auto message = std::make_shared<msg::ServiceProviderMessage>();
    message->available = available;
    message->configurationChecksum = checksum;
    message->sourceUnit = 0x05;
    message->sourceAddress = 0x23;
    message->serviceByte = 0x01;
    return Envelope(message);
}

// The class names of the posted messages, in order, for readable comparisons.
std::vector<std::string> Kinds(const test::FakeCoreCommunicator& communicator) {
    std::vector<std::string> kinds;
    for (const auto& message : communicator.sent) {
        // Applied to a reference to a polymorphic object, typeid gives the class of the object
        // itself. The comparison is exact, so a derived class would end up in the last branch.
        const msg::IQelCoreMessage& m = *message;
        if (typeid(m) == typeid(msg::ServiceProviderMessage)) {
            kinds.push_back("ServiceProvider");
        } else if (typeid(m) == typeid(msg::SetAllMFDChannelsUnavailable)) {
            kinds.push_back("AllUnavailable");
        } else if (typeid(m) == typeid(msg::ResetCache)) {
            kinds.push_back("ResetCache");
        } else if (typeid(m) == typeid(msg::RequestN2kSync)) {
            kinds.push_back("Sync");
        } else if (typeid(m) == typeid(msg::AlertResetTextsMessage)) {
            kinds.push_back("AlertResetTexts");
        } else if (typeid(m) == typeid(msg::AlertBusRequestMessage)) {
            kinds.push_back("AlertBusRequest");
        } else {
            // An unexpected message appears under its own type name, so it makes the comparison
            // fail visibly and is not dropped.
            kinds.push_back(m.GetTypeNameString());
        }
    }
    return kinds;
}

using KindList = std::vector<std::string>;
// What a changed checksum posts, in this order. The lists are compared element by element, so a
// different order fails as well.
const KindList kChecksumReset = {"ResetCache", "Sync", "AlertResetTexts", "AlertBusRequest"};

class ServiceProviderProcessorTest : public ::testing::Test {
protected:
    void Run(std::shared_ptr<QelCoreGatewayInternalMessage> envelope) { processor->Execute(std::move(envelope)); }

    // One-second ticks until `span` has passed.
    void TicksFor(milliseconds span) {
        // The clock moves before the tick is delivered, and always by whole seconds: a span of
        // 2500 ms gives three ticks. Small steps matter, because the processor treats one long
        // jump as the daemon standing still and not as silence.
        for (milliseconds passed{0}; passed < span; passed += seconds(1)) {
            clock->Advance(seconds(1));
            Run(Tick(msg::TimerEventMessage::kEverySecond));
        }
    }

    std::shared_ptr<test::FakeSystemTime> clock = std::make_shared<test::FakeSystemTime>();
    std::shared_ptr<test::FakeCoreCommunicator> communicator = std::make_shared<test::FakeCoreCommunicator>();
    std::shared_ptr<CoreServiceProvider> present = std::make_shared<CoreServiceProvider>();
    // Declared last because its initialiser uses the three members above. Tests that replace one
    // of those must build the processor again.
    std::shared_ptr<ServiceProviderProcessor> processor =
        std::make_shared<ServiceProviderProcessor>(clock, communicator, present);
};

TEST_F(ServiceProviderProcessorTest, NameAndPayloadLeftAsTheyCame) {
    EXPECT_EQ(processor->GetName(), "Service provider processor");
    const auto envelope = Announcement(77);
    // Keeps the pointer to compare identity: a processor that swapped or cleared the payload would
    // fail, even with equal contents.
    const auto carried = envelope->message;
    Run(envelope);
    EXPECT_EQ(envelope->message, carried);
}

TEST_F(ServiceProviderProcessorTest, FirstAnnouncementResetsForItsChecksumButIsNoComeback) {
    test::LogCapture logs;
    // No announcement came before this one, so nothing can have come back. The reset follows from
    // the checksum alone.
    Run(Announcement(77));
    EXPECT_TRUE(present->available);
    EXPECT_EQ(Kinds(*communicator), kChecksumReset);
    EXPECT_EQ(logs.Count("service available received", "DEBUG"), 1u);
    EXPECT_EQ(logs.Count("Got new configuration checksum! Forcing re-sync.", "TRACE"), 1u);
    EXPECT_EQ(logs.Count("Service provider was gone and came back. Force re-sync!"), 0u);

    communicator->sent.clear();
    Run(Announcement(77));  // same checksum: nothing more
    EXPECT_TRUE(communicator->sent.empty());
}

TEST_F(ServiceProviderProcessorTest, FirstAnnouncementWithChecksumZeroSendsNothing) {
    // The stored checksum starts out as 0, so this announcement brings no change. The presence is
    // still recorded.
    Run(Announcement(0));
    EXPECT_TRUE(present->available);
    EXPECT_TRUE(communicator->sent.empty());
}

TEST_F(ServiceProviderProcessorTest, HeartbeatsKeepThePresenceAndSilenceEndsItOnce) {
    Run(Announcement(77));
    communicator->sent.clear();
    // Twenty seconds is twice the time limit, so the presence lasts only if every announcement
    // starts the time again.
    for (int i = 0; i < 10; ++i) {  // an announcement every 2 s for 20 s
        TicksFor(seconds(2));
        Run(Announcement(77));
    }
    EXPECT_TRUE(present->available);
    EXPECT_TRUE(communicator->sent.empty());

    test::LogCapture logs;
    // Nine seconds and 999 ms since the last announcement, one millisecond below the limit.
    TicksFor(seconds(9));
    clock->Advance(milliseconds(999));
    Run(Tick(msg::TimerEventMessage::kEverySecond));  // 9.999 s: still present
    EXPECT_TRUE(present->available);
    EXPECT_TRUE(communicator->sent.empty());

    clock->Advance(milliseconds(1));
    // The clock now stands at exactly 10 s, yet this tag does not trigger the check.
    Run(Tick(msg::TimerEventMessage::kEveryFifthSecond));  // only the one-second tag checks
    EXPECT_TRUE(present->available);
    // The limit is inclusive: at 10 s exactly the provider counts as gone.
    Run(Tick(msg::TimerEventMessage::kEverySecond));  // 10 s
    EXPECT_FALSE(present->available);
    EXPECT_EQ(Kinds(*communicator), (KindList{"ServiceProvider", "AllUnavailable"}));
    // The notice repeats the last announcement's data with available turned off, so consumers can
    // tell which provider it concerns.
    const auto gone = communicator->SentOfType<msg::ServiceProviderMessage>().at(0);
    EXPECT_FALSE(gone->available);
    EXPECT_EQ(gone->configurationChecksum, 77u);
    EXPECT_EQ(gone->sourceUnit, 0x05);
    EXPECT_EQ(gone->sourceAddress, 0x23);
    EXPECT_EQ(gone->serviceByte, 0x01);

    TicksFor(seconds(30));  // once only
    // The list was not cleared, so these are still the two messages from the time-out.
    EXPECT_EQ(communicator->sent.size(), 2u);
    EXPECT_EQ(logs.Count("No heartbeat from Service Provider. Resetting cache and informing consumers!", "DEBUG"),
              1u);
}

TEST_F(ServiceProviderProcessorTest, NoTimeOutBeforeTheFirstAnnouncement) {
    // Six times the limit. Silence counts only once a provider has been present, so no notice is
    // posted at startup.
    TicksFor(seconds(60));
    EXPECT_FALSE(present->available);
    EXPECT_TRUE(communicator->sent.empty());
}

TEST_F(ServiceProviderProcessorTest, ComebackAfterTimeOut) {
    struct Case {
        const char* name;
        uint32_t checksum;
        KindList expected;
    };
    // The return itself costs one Sync. A new checksum adds the full reset, which has a Sync of
    // its own, so two are expected there.
    const std::vector<Case> cases = {
        {"unchanged checksum", 77, {"Sync"}},
        {"new checksum", 78, {"Sync", "ResetCache", "Sync", "AlertResetTexts", "AlertBusRequest"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from new state. The clock is shared and simply runs on, since the
        // processor works with time differences.
        communicator = std::make_shared<test::FakeCoreCommunicator>();
        present = std::make_shared<CoreServiceProvider>();
        processor = std::make_shared<ServiceProviderProcessor>(clock, communicator, present);
        Run(Announcement(77));
        TicksFor(seconds(10));
        ASSERT_FALSE(present->available);
        // Drops the time-out messages, so that the comparison below sees just what the return
        // posts.
        communicator->sent.clear();

        test::LogCapture logs;
        Run(Announcement(c.checksum));
        EXPECT_TRUE(present->available);
        EXPECT_EQ(Kinds(*communicator), c.expected);
        EXPECT_EQ(logs.Count("Service provider was gone and came back. Force re-sync!", "INFO"), 1u);

        // Present again: the 10 s start over from this announcement.
        communicator->sent.clear();
        TicksFor(seconds(9));
        // If the time still ran from the first announcement, the provider would already be gone by
        // now.
        EXPECT_TRUE(communicator->sent.empty());
        TicksFor(seconds(1));
        EXPECT_EQ(Kinds(*communicator), (KindList{"ServiceProvider", "AllUnavailable"}));
    }
}

// The daemon standing still (stopped, or its loop held up) is not the provider's silence: its
// announcements wait unread in the CAN socket and the core's queue, and the one-second check may
// well run first.
TEST_F(ServiceProviderProcessorTest, TimeTheDaemonStoodStillIsNotTheProvidersSilence) {
    Run(Announcement(77));
    // Gives the processor regular ticks first, so that the late one below stands out as a gap.
    TicksFor(seconds(2));
    communicator->sent.clear();
    test::LogCapture logs;
    // The last announcement is now 32 s old, far past the limit, but no ticks ran for 30 of those
    // seconds.
    clock->Advance(seconds(30));  // the next tick runs 30 s late
    Run(Tick(msg::TimerEventMessage::kEverySecond));
    EXPECT_TRUE(present->available);
    Run(Announcement(77));  // one that waited
    // The checksum is unchanged and the provider never counted as gone, so neither a reset nor a
    // Sync is due.
    EXPECT_TRUE(communicator->sent.empty());
    EXPECT_EQ(logs.Count("Service provider was gone and came back. Force re-sync!"), 0u);

    // A provider that stays silent is still declared gone, after 10 s of running.
    TicksFor(seconds(9));
    EXPECT_TRUE(present->available);
    TicksFor(seconds(1));
    EXPECT_FALSE(present->available);
    EXPECT_EQ(Kinds(*communicator), (KindList{"ServiceProvider", "AllUnavailable"}));
}

TEST_F(ServiceProviderProcessorTest, UnavailableNoticeChangesNothing) {
    Run(Announcement(77));
    communicator->sent.clear();
    test::LogCapture logs;
    // Carries a different checksum on purpose: if it were read, it would cause a reset.
    Run(Announcement(99, false));
    // A notice from outside does not end the presence. That is left to the time-out.
    EXPECT_TRUE(present->available);
    EXPECT_TRUE(communicator->sent.empty());
    EXPECT_TRUE(logs.Messages().empty());
    // Had 99 been stored, 77 would now look new and post the whole reset.
    Run(Announcement(77));  // the stored checksum is still 77
    EXPECT_TRUE(communicator->sent.empty());
}

TEST_F(ServiceProviderProcessorTest, WithoutTheCoreCommunicatorTheStateStillChanges) {
    // Drops the fixture's pointer to the communicator. Presence must be kept up to date even when
    // there is nobody to post to.
    communicator.reset();
    Run(Announcement(77));
    EXPECT_TRUE(present->available);
    // Ten one-second ticks after the announcement reach the limit, so the time-out works here as
    // well.
    TicksFor(seconds(10));
    EXPECT_FALSE(present->available);
}

TEST_F(ServiceProviderProcessorTest, WithoutTheCoreRecordNothingHappens) {
    // The processor does not keep the record alive. With it gone there is no state to compare
    // with, so even a new checksum posts nothing.
    present.reset();
    Run(Announcement(77));
    TicksFor(seconds(10));
    EXPECT_TRUE(communicator->sent.empty());
}

class DeviceUsedProcessorTest : public ::testing::Test {
protected:
    // The constructor already looks for the marker, so a test must create or rename it before
    // calling this.
    std::shared_ptr<DeviceUsedProcessor> Make() {
        return std::make_shared<DeviceUsedProcessor>(std::make_shared<CoreServiceProvider>(), marker);
    }

    test::TempDirectory directory;
    // Uses the directory, which therefore has to be declared first.
    std::string marker = directory.File("is_not_used");
};

TEST_F(DeviceUsedProcessorTest, FirstAvailableAnnouncementRemovesTheMarker) {
    test::TempDirectory::Write(marker, "");
    const auto processor = Make();
    EXPECT_EQ(processor->GetName(), "Device used processor");

    // Neither a tick nor a notice of absence counts as first use, so the marker must survive both.
    processor->Execute(Tick(msg::TimerEventMessage::kEverySecond));
    processor->Execute(Announcement(77, false));
    EXPECT_TRUE(test::TempDirectory::Exists(marker));

    const auto envelope = Announcement(77);
    const auto carried = envelope->message;
    processor->Execute(envelope);
    EXPECT_FALSE(test::TempDirectory::Exists(marker));
    EXPECT_EQ(envelope->message, carried);

    // Puts the marker back to show that the work is over after the first removal, even for an
    // announcement with another checksum.
    test::TempDirectory::Write(marker, "");  // once per run only
    processor->Execute(Announcement(78));
    EXPECT_TRUE(test::TempDirectory::Exists(marker));
}

TEST_F(DeviceUsedProcessorTest, MarkerMissingAtStartIsNeverLookedAtAgain) {
    const auto processor = Make();
    // Written after the constructor has looked. If the marker is still there at the end, the later
    // announcement did not look again.
    test::TempDirectory::Write(marker, "");
    processor->Execute(Announcement(77));
    EXPECT_TRUE(test::TempDirectory::Exists(marker));
}

TEST_F(DeviceUsedProcessorTest, FailedRemovalIsLoggedAndNotRetried) {
    // A directory that is not empty cannot be removed as the marker.
    std::filesystem::create_directory(marker);
    // The file inside makes a plain removal fail. It also shows below that the contents are not
    // deleted along with the directory.
    test::TempDirectory::Write(marker + "/keep", "");
    const auto processor = Make();
    test::LogCapture logs;
    processor->Execute(Announcement(77));
    // A second announcement would log a second error if the removal were tried again.
    processor->Execute(Announcement(77));
    EXPECT_TRUE(test::TempDirectory::Exists(marker + "/keep"));
    const auto errors = logs.Messages("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    // Compares the beginning alone, as the rest is the system's own error text.
    EXPECT_EQ(errors[0].rfind("Error handling is_not_used file: ", 0), 0u) << errors[0];
}

TEST_F(DeviceUsedProcessorTest, FailedQueryAtStartIsLoggedAndEndsTheWork) {
    // Must be set before the processor is made. Asking for such a name fails with an error, which
    // is different from the marker simply not being there.
    marker = directory.File(std::string(300, 'x'));  // a name longer than any file system allows
    test::LogCapture logs;
    const auto processor = Make();
    const auto errors = logs.Messages("ERROR");
    // The error is there before any message is executed, so it comes from the constructor.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error reading is_not_used: ", 0), 0u) << errors[0];
    processor->Execute(Announcement(77));
    EXPECT_EQ(logs.Messages("ERROR").size(), 1u);  // no removal is tried
}

TEST(CyclicResyncProcessorTest, ReSyncsOnEveryFifthMinuteTick) {
    const auto communicator = std::make_shared<test::FakeCoreCommunicator>();
    CyclicResyncProcessor processor(communicator);
    EXPECT_EQ(processor.GetName(), "Cyclic re-sync processor");
    test::LogCapture logs;
    // Holds the minutes in which something was posted, so a wrong rhythm can be read directly from
    // the failure output.
    std::vector<int> resyncAt;
    for (int minute = 1; minute <= 15; ++minute) {
        // Seconds and five-second ticks in between do not count.
        processor.Execute(Tick(msg::TimerEventMessage::kEverySecond));
        processor.Execute(Tick(msg::TimerEventMessage::kEveryFifthSecond));
        // A sync request passing through neither counts as a minute nor starts the count again.
        processor.Execute(Envelope(std::make_shared<msg::RequestN2kSync>()));
        // Taken right before the minute tick, so what follows is put down to that tick alone.
        const size_t before = communicator->sent.size();
        const auto tick = Tick(msg::TimerEventMessage::kEveryMinute);
        const auto carried = tick->message;
        processor.Execute(tick);
        EXPECT_EQ(tick->message, carried);
        if (communicator->sent.size() != before) {
            resyncAt.push_back(minute);
        }
    }
    // The counter starts again after each re-sync. Without that, minutes 10 and 15 would be
    // missing or others would appear.
    EXPECT_EQ(resyncAt, (std::vector<int>{5, 10, 15}));
    // Everything posted was a sync request.
    EXPECT_EQ(communicator->SentOfType<msg::RequestN2kSync>().size(), communicator->sent.size());
    EXPECT_EQ(logs.Count("Increase counter! ", "DEBUG"), 15u);
    EXPECT_EQ(logs.Count("Re-sync counter is 5 it's time to re-sync!", "DEBUG"), 3u);
}

TEST(CyclicResyncProcessorTest, WithoutTheCoreCommunicatorNothingIsSent) {
    auto communicator = std::make_shared<test::FakeCoreCommunicator>();
    CyclicResyncProcessor processor(communicator);
    // Releases the only other owner. The processor must notice this when the fifth minute comes,
    // since it does not keep the communicator alive.
    communicator.reset();
    test::LogCapture logs;
    // Six minutes, one past the point where a re-sync would be due.
    for (int minute = 1; minute <= 6; ++minute) {
        processor.Execute(Tick(msg::TimerEventMessage::kEveryMinute));
    }
    // Not even the message is logged, so the communicator is checked before the re-sync is
    // announced.
    EXPECT_EQ(logs.Count("it's time to re-sync!"), 0u);
}

}  // namespace
}  // namespace qel::core::processors
