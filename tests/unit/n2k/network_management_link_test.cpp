// The link layer's part in the display bridge's network management: the link command that hands
// service announcements to the service-provider tracker, and the sync step of the bus
// membership's periodic run that drains the tracker's sync queue.
#include "base/gateway/service_provider_message.h"
#include "base/product_info.h"
#include "core/n2k/arvelo_mfd_network_management_parser.h"
#include "core/n2k/nmea_address_claim_parser.h"
#include "core/n2k/nmea_iso_request_parser.h"
#include "core/n2k/proprietary_header.h"
#include "core/service_provider.h"
#include "n2k/arvelo_mfd_network_management_command.h"
#include "n2k/nmea_bus_membership.h"
#include "support/fake_communicator.h"
#include "support/fake_core_api_adapter.h"
#include "support/fake_system_time.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel::n2k {
namespace {

namespace msg = base::gateway::messages;
using Bytes = std::vector<uint8_t>;
using core::n2k::CanRawMessage;
using std::chrono::milliseconds;

// 400000 is 0x61A80, so it travels lowest byte first as 0x80, 0x1A, 0x06, the same three bytes
// that SyncRequestData spells out.
constexpr uint32_t kNetworkManagementId = 400000;

// Builds the 11 bytes that open a payload: manufacturer word in bytes 0-1, network management id
// in 4-6, source unit in 7, sub-id in 10. Callers append the rest by position, so a byte added or
// removed here shifts every offset behind it.
Bytes Header(uint8_t subId, uint8_t sourceUnit = 0x05) {
    return {core::n2k::kManufacturerWord & 0xFF,
            core::n2k::kManufacturerWord >> 8,
            0x12,
            0x34,
            kNetworkManagementId & 0xFF,
            (kNetworkManagementId >> 8) & 0xFF,
            kNetworkManagementId >> 16,
            sourceUnit,
            0xFF,
            0,
            subId};
}

// A service announcement: checksum in bytes 12-15, service byte 16.
CanRawMessage Announcement(uint32_t checksum, uint8_t serviceByte, uint8_t source = 0x23, uint8_t sourceUnit = 0x05) {
    CanRawMessage raw;
    raw.pgn = core::n2k::kProprietaryPgn;
    raw.sourceAddress = source;
    raw.destinationAddress = 255;
    raw.transferMethod = CanRawMessage::kFastPacket;
    raw.priority = 7;
    raw.data = Header(1, sourceUnit);
    raw.data.push_back(0xAA);  // byte 11 is not read
    for (int shift = 0; shift < 32; shift += 8) {
        // Lowest byte first, the cast keeping the low 8 bits: 0xCAFEBABE becomes BE BA FE CA.
        raw.data.push_back(static_cast<uint8_t>(checksum >> shift));
    }
    raw.data.push_back(serviceByte);
    return raw;
}

// The sync request to one address, as the bus should see it: the 11-byte header, sub-id 18.
Bytes SyncRequestData() {
    // Same layout as Header, but bytes 2-3 are 0xFF and byte 7 holds 0xF0 where an announcement
    // has its source unit. The drain test compares the whole payload with this.
    return {core::n2k::kManufacturerWord & 0xFF,
            core::n2k::kManufacturerWord >> 8,
            0xFF,
            0xFF,
            0x80,
            0x1A,
            0x06,
            0xF0,
            0xFF,
            0,
            18};
}

// The link's side of the bridge: a bus membership on a fake bus and a fake clock, the tracker it
// serves, and the link command registered the way the communicator registers it.
class NetworkManagementLinkTest : public ::testing::Test {
protected:
    // The link commands are built on the same parsing handler the bus gets, so the network
    // management parser registered here is also the one behind linkCommands->HandleMessage.
    void SetUp() override {
        parsers->RegisterParser<core::n2k::NmeaAddressClaimParser>();
        parsers->RegisterParser<core::n2k::NmeaIsoRequestParser>();
        parsers->RegisterParser<core::n2k::ArveloMfdNetworkManagementParser>();
        bus->SetParsingHandler(parsers);
        membership->Init(bus, provider, {}, base::ProductInfo{});
        // The membership goes in as a weak pointer, so the command does not keep it alive and a
        // test can take it away by resetting the fixture's pointer.
        linkCommands->RegisterCommand<ArveloMfdNetworkManagementCommand>(provider,
                                                                         std::weak_ptr<NmeaBusMembership>(membership));
    }

    // Runs the periodic check until the own address counts as claimed, then forgets what was sent.
    void Claim() {
        // The first run starts the claim and its 250 ms wait; 260 ms later the second run finds no
        // objection and the address counts as claimed. Clearing the bus afterwards lets the tests
        // count messages from zero.
        membership->PeriodicChecks();
        clock->Advance(milliseconds(260));
        membership->PeriodicChecks();
        ASSERT_TRUE(membership->IsAddressClaimed());
        bus->ClearSent();
    }

    // The sync requests sent so far, by destination.
    std::vector<uint8_t> SyncDestinations() const {
        std::vector<uint8_t> destinations;
        for (const auto& raw : bus->Sent()) {
            if (raw->pgn == core::n2k::kProprietaryPgn) {
                destinations.push_back(raw->destinationAddress);
            }
        }
        return destinations;
    }

    // Members are built in declaration order, so the clock, parsers, bus and adapter have to stand
    // before the members whose constructors take them.
    std::shared_ptr<test::FakeSystemTime> clock = std::make_shared<test::FakeSystemTime>();
    std::shared_ptr<core::ICommunicator::ParsingHandler> parsers =
        std::make_shared<core::ICommunicator::ParsingHandler>();
    std::shared_ptr<core::ICommunicator::CommandHandler> linkCommands =
        std::make_shared<core::ICommunicator::CommandHandler>(parsers);
    std::shared_ptr<test::FakeCommunicator> bus = std::make_shared<test::FakeCommunicator>();
    std::shared_ptr<test::FakeCoreApiAdapter> adapter = std::make_shared<test::FakeCoreApiAdapter>();
    std::shared_ptr<core::ServiceProvider> provider = std::make_shared<core::ServiceProvider>(bus, adapter, clock);
    std::shared_ptr<NmeaBusMembership> membership = std::make_shared<NmeaBusMembership>(clock);
};

TEST_F(NetworkManagementLinkTest, AnnouncementReachesTheTrackerOnceTheAddressIsClaimed) {
    Claim();
    test::LogCapture logs;
    linkCommands->HandleMessage(Announcement(0xCAFEBABE, 0x01, 0x23, 0x05));

    const auto posted = adapter->PostedOf<msg::ServiceProviderMessage>();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(posted[0]->available);
    EXPECT_EQ(posted[0]->configurationChecksum, 0xCAFEBABEu);
    EXPECT_EQ(posted[0]->sourceUnit, 0x05);
    EXPECT_EQ(posted[0]->sourceAddress, 0x23);
    EXPECT_EQ(posted[0]->serviceByte, 0x01);
    EXPECT_TRUE(provider->IsServiceAvailable());
    // The provider's address is the source address of the frame, not the source unit in the
    // payload, which is 0x05 here.
    EXPECT_EQ(provider->GetServiceProviderAddress(), 0x23);
    EXPECT_EQ(provider->GetConfigurationChecksum(), 0xCAFEBABEu);
    EXPECT_EQ(logs.Count("Got ArveloMfdNetworkManagementCommand! function type1", "TRACE"), 1u);
}

TEST_F(NetworkManagementLinkTest, AnnouncementBeforeTheClaimIsOnlyLogged) {
    test::LogCapture logs;
    linkCommands->HandleMessage(Announcement(77, 1));
    EXPECT_TRUE(adapter->posted.empty());
    EXPECT_FALSE(provider->IsServiceAvailable());
    // The text is logged although the membership exists: an unclaimed address is enough. A
    // membership that is gone does not stop the message, as the next test shows.
    EXPECT_EQ(logs.Count("No busMembership. Message thrown", "TRACE"), 1u);
}

TEST_F(NetworkManagementLinkTest, WithoutTheBusMembershipTheAnnouncementStillPasses) {
    // With the pointer expired the command has no claim state to ask for, so it hands the
    // announcement on although no address was ever claimed.
    membership.reset();
    linkCommands->HandleMessage(Announcement(77, 1));
    EXPECT_EQ(adapter->PostedOf<msg::ServiceProviderMessage>().size(), 1u);
}

TEST_F(NetworkManagementLinkTest, OtherAndBadFramesChangeNothing) {
    Claim();
    struct Case {
        const char* name;
        CanRawMessage raw;
        const char* log;
    };
    // Announcement supplies the PGN, addresses and transfer method, and the data is then replaced.
    // This payload and the overrun one are both 11 + 6 = 17 bytes, so the length alone does not
    // tell them apart: the overrun is refused for what its last bytes announce.
    CanRawMessage details = Announcement(0, 0);
    details.data = Header(4);
    details.data.insert(details.data.end(), {0x34, 0x12, 0x9C, 0, 0, 0});  // service details, no entries
    CanRawMessage shortFrame = Announcement(77, 1);
    // Cuts off index 16, the service byte, while the checksum in bytes 12-15 stays complete: one
    // missing byte already makes the frame malformed.
    shortFrame.data.resize(16);
    CanRawMessage overrun = Announcement(0, 0);
    overrun.data = Header(4);
    overrun.data.insert(overrun.data.end(), {0x34, 0x12, 0x9C, 2, 40, 0});  // an entry past the end
    const std::vector<Case> cases = {
        {"service details", details, "Got ArveloMfdNetworkManagementCommand! function type4"},
        {"16 bytes", shortFrame, "Malformed MFD network management from address 35 (16 bytes)"},
        {"entry past the end", overrun, "Malformed MFD network management from address 35 (17 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case limits the count to one frame. The 35 in the expected texts is
        // the default source 0x23 in decimal.
        test::LogCapture logs;
        linkCommands->HandleMessage(c.raw);
        EXPECT_TRUE(adapter->posted.empty());
        EXPECT_FALSE(provider->IsServiceAvailable());
        // The short frame still carries the checksum 77, so 0 shows that nothing was taken over
        // from it before it was refused.
        EXPECT_EQ(provider->GetConfigurationChecksum(), 0u);
        EXPECT_EQ(logs.Count(c.log), 1u);
    }
}

TEST_F(NetworkManagementLinkTest, SyncQueueIsDrainedOneAddressPerRunInOrder) {
    Claim();
    provider->AddToSyncQueue(0x20);
    provider->AddToSyncQueue(0x31);
    // The queue keeps duplicates, so 0x20 gets two requests.
    provider->AddToSyncQueue(0x20);
    test::LogCapture logs;
    // Two runs more than there are entries: the last two find the queue empty and must send
    // nothing, which the check of the destinations after the loop confirms.
    for (int run = 0; run < 5; ++run) {
        clock->Advance(milliseconds(20));
        membership->PeriodicChecks();
        if (run < 3) {
            EXPECT_EQ(bus->Sent().size(), static_cast<size_t>(run + 1));
        }
    }
    EXPECT_EQ(SyncDestinations(), (std::vector<uint8_t>{0x20, 0x31, 0x20}));
    for (const auto& raw : bus->Sent()) {
        EXPECT_EQ(raw->data, SyncRequestData());
        EXPECT_EQ(raw->transferMethod, CanRawMessage::kFastPacket);
        EXPECT_EQ(raw->priority, 7u);
    }
    // The size is logged after an entry is taken out, hence 2, 1, 0 for three entries. The
    // comparison is exact, so another DEBUG line in these runs would break it.
    EXPECT_EQ(logs.Messages("DEBUG"),
              (std::vector<std::string>{" Size on sync queue 2", " Size on sync queue 1", " Size on sync queue 0"}));
    EXPECT_TRUE(provider->GetSyncQueue().empty());
}

TEST_F(NetworkManagementLinkTest, SyncQueueWaitsForTheClaimAndForTheBusInterface) {
    provider->AddToSyncQueue(0x20);
    membership->PeriodicChecks();  // the first claim goes out; not claimed yet
    EXPECT_EQ(provider->GetSyncQueue().size(), 1u);
    EXPECT_TRUE(SyncDestinations().empty());

    // Within one run the claim is advanced before the sync queue is served, so the request is not
    // put off to the following run.
    clock->Advance(milliseconds(260));
    membership->PeriodicChecks();  // claimed in this run: the address gets its request
    EXPECT_EQ(SyncDestinations(), (std::vector<uint8_t>{0x20}));

    provider->AddToSyncQueue(0x21);
    // Without the bus the address must stay queued; taking it out before looking for the bus would
    // lose the request.
    bus.reset();
    membership->PeriodicChecks();
    EXPECT_EQ(provider->GetSyncQueue(), (core::ServiceProvider::SyncQueue{0x21}));
}

TEST_F(NetworkManagementLinkTest, PeriodicRunDrivesTheTrackersProbe) {
    Claim();
    // No claims from other nodes arrive here, so the two devices are marked as claimed by hand to
    // give the probe something to ask.
    provider->GetOrCreateDevice(0).claimed = true;
    provider->GetOrCreateDevice(1).claimed = true;
    // 20 ms runs for 2.1 s: the probe asks address 0 and then address 1, a second apart.
    std::vector<uint8_t> asked;
    for (int run = 0; run < 105; ++run) {
        clock->Advance(milliseconds(20));
        membership->PeriodicChecks();
    }
    for (const auto& raw : bus->Sent()) {
        // PGN 59904 is the ISO request; other traffic of these runs is left out.
        if (raw->pgn == 59904) {
            asked.push_back(raw->destinationAddress);
        }
    }
    EXPECT_EQ(asked, (std::vector<uint8_t>{0, 1}));
}

TEST_F(NetworkManagementLinkTest, WithoutTheTrackerThePeriodicRunOnlyClaims) {
    provider.reset();
    membership->PeriodicChecks();
    clock->Advance(milliseconds(260));
    membership->PeriodicChecks();
    EXPECT_TRUE(membership->IsAddressClaimed());
}

}  // namespace
}  // namespace qel::n2k
