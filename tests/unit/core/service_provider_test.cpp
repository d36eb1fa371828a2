// The service-provider tracker: the display bridge's announcements, the configuration checksum, the
// once-a-second product-information probe and the sync queue.
#include "base/gateway/service_provider_message.h"
#include "base/message_parsing_handler.h"
#include "core/n2k/nmea_iso_request_parser.h"
#include "core/service_provider.h"
#include "support/fake_communicator.h"
#include "support/fake_core_api_adapter.h"
#include "support/fake_system_time.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace qel::core {
namespace {

namespace msg = base::gateway::messages;
using std::chrono::milliseconds;

// Each test drives one provider through its public calls and reads the result from the fakes:
// requests from the bus, posted messages from the adapter, time from the clock. The fixture shares
// all three with the provider, and some tests reset its pointer to stand for an interface that is
// gone.
class ServiceProviderTest : public ::testing::Test {
protected:
    // The registry has to know the ISO request, the message the probe sends, before a test moves
    // the clock.
    void SetUp() override {
        parsers->RegisterParser<n2k::NmeaIsoRequestParser>();
        bus->SetParsingHandler(parsers);
    }

    // The ISO requests the probe has sent, by destination.
    std::vector<uint8_t> ProbedAddresses() const {
        // Collected in sending order with repeats kept, so a comparison also checks the order of
        // the probes and how often an address was asked.
        std::vector<uint8_t> addresses;
        for (const auto& raw : bus->Sent()) {
            addresses.push_back(raw->destinationAddress);
        }
        return addresses;
    }

    // Moves the clock on and runs the probe.
    void ProbeAfter(milliseconds step) {
        // The clock moves first because the check reads the time when it is called; consecutive
        // steps add up until a probe runs.
        clock->Advance(step);
        provider->CyclicCheck();
    }

    std::shared_ptr<test::FakeSystemTime> clock = std::make_shared<test::FakeSystemTime>();
    std::shared_ptr<ICommunicator::ParsingHandler> parsers = std::make_shared<ICommunicator::ParsingHandler>();
    std::shared_ptr<test::FakeCommunicator> bus = std::make_shared<test::FakeCommunicator>();
    std::shared_ptr<test::FakeCoreApiAdapter> adapter = std::make_shared<test::FakeCoreApiAdapter>();
    // Stays the last member: members are initialised in declaration order, and this initialiser
    // uses the bus, the adapter and the clock.
    std::shared_ptr<ServiceProvider> provider = std::make_shared<ServiceProvider>(bus, adapter, clock);
};

TEST_F(ServiceProviderTest, EveryAnnouncementIsPostedAndRecorded) {
    EXPECT_FALSE(provider->IsServiceAvailable());
    EXPECT_EQ(provider->GetServiceProviderAddress(), 0);
    EXPECT_EQ(provider->GetConfigurationChecksum(), 0u);

    // The arguments are address, unit, checksum and service byte, as the expectations on the
    // posted message show.
    provider->CreateServiceProviderMessage(0x23, 0x05, 0xCAFEBABE, 0x01);
    provider->CreateServiceProviderMessage(0x23, 0x05, 0xCAFEBABE, 0x01);  // unchanged: posted again

    const auto posted = adapter->PostedOf<msg::ServiceProviderMessage>();
    ASSERT_EQ(posted.size(), 2u);
    // Counting all posted messages, not just this type, shows that an announcement posts nothing
    // besides its own message.
    EXPECT_EQ(adapter->posted.size(), 2u);
    for (const auto& message : posted) {
        EXPECT_TRUE(message->available);
        EXPECT_EQ(message->configurationChecksum, 0xCAFEBABEu);
        EXPECT_EQ(message->sourceUnit, 0x05);
        EXPECT_EQ(message->sourceAddress, 0x23);
        EXPECT_EQ(message->serviceByte, 0x01);
    }
    // Compares the pointers: the repeated announcement is a message object of its own, not the
    // first one posted twice.
    EXPECT_NE(posted[0], posted[1]);
    EXPECT_TRUE(provider->IsServiceAvailable());
    EXPECT_EQ(provider->GetServiceProviderAddress(), 0x23);
    EXPECT_EQ(provider->GetServiceProviderUnit(), 0x05);
    EXPECT_EQ(provider->GetConfigurationChecksum(), 0xCAFEBABEu);
}

TEST_F(ServiceProviderTest, OnlyANewChecksumEmptiesTheModuleRecords) {
    // The test keeps its own reference, so that the pointer can be put back and compared after the
    // record has let go of it.
    const auto module = std::make_shared<ArveloDevice>();
    provider->GetOrCreateDevice(0x20).arveloDevice = module;
    provider->GetOrCreateDevice(0x21).arveloDevice = std::make_shared<ArveloDevice>();

    provider->CreateServiceProviderMessage(0x23, 5, 77, 1);  // 0 -> 77
    // Only the module pointer is emptied. The record itself has to stay, as at() would throw for a
    // missing address.
    EXPECT_EQ(provider->GetDevices().at(0x20).arveloDevice, nullptr);
    EXPECT_EQ(provider->GetDevices().at(0x21).arveloDevice, nullptr);

    provider->GetOrCreateDevice(0x20).arveloDevice = module;
    provider->CreateServiceProviderMessage(0x23, 5, 77, 1);  // same checksum: kept
    EXPECT_EQ(provider->GetDevices().at(0x20).arveloDevice, module);

    provider->CreateServiceProviderMessage(0x24, 6, 78, 1);  // new checksum: emptied, and announced
    EXPECT_EQ(provider->GetDevices().at(0x20).arveloDevice, nullptr);
    EXPECT_EQ(provider->GetConfigurationChecksum(), 78u);
    EXPECT_EQ(provider->GetServiceProviderAddress(), 0x24);
    EXPECT_EQ(adapter->PostedOf<msg::ServiceProviderMessage>().back()->configurationChecksum, 78u);
}

TEST_F(ServiceProviderTest, WithoutTheCoreAdapterTheStateIsStillRecorded) {
    adapter.reset();
    provider->CreateServiceProviderMessage(0x30, 2, 9, 0);
    EXPECT_TRUE(provider->IsServiceAvailable());
    EXPECT_EQ(provider->GetServiceProviderAddress(), 0x30);
    EXPECT_EQ(provider->GetConfigurationChecksum(), 9u);
}

// The probe looks at one address per run and then moves on, whether or not it sent a request.
// Addresses 0 and 3 are claimed without product information, 1 already has it, and 2 has no
// record.
TEST_F(ServiceProviderTest, ProbeRunsAtMostOnceASecondAndAsksClaimedDevicesForTheirProductInformation) {
    // Each returned reference is used up before the next record is created, so nothing depends on
    // references surviving an insertion.
    NmeaDevice& claimed = provider->GetOrCreateDevice(0);
    claimed.claimed = true;
    NmeaDevice& known = provider->GetOrCreateDevice(1);
    known.claimed = true;
    known.productInformationReceived = true;
    provider->GetOrCreateDevice(3).claimed = true;

    test::LogCapture logs;
    ProbeAfter(milliseconds(999));  // not more than a second since construction
    EXPECT_EQ(provider->GetProbeAddress(), 0);
    // 999 + 2 = 1001 ms since construction, the first time beyond the limit; the refused run at
    // 999 ms did not start the interval again.
    ProbeAfter(milliseconds(2));  // 1001 ms: address 0 is asked
    EXPECT_EQ(provider->GetProbeAddress(), 1);
    ProbeAfter(milliseconds(1000));  // exactly a second later: nothing
    EXPECT_EQ(provider->GetProbeAddress(), 1);
    // Adds up to 1001 ms since the probe of address 0. Address 1 is passed over without a request,
    // yet it takes up this run.
    ProbeAfter(milliseconds(1));  // address 1 has sent its product information
    ProbeAfter(milliseconds(1001));  // nothing claimed at 2: a new, empty record
    ProbeAfter(milliseconds(1001));  // address 3

    EXPECT_EQ(ProbedAddresses(), (std::vector<uint8_t>{0, 3}));
    ASSERT_EQ(bus->Sent().size(), 2u);
    const auto& request = *bus->Sent()[0];
    EXPECT_EQ(request.pgn, 59904u);
    EXPECT_EQ(request.transferMethod, n2k::CanRawMessage::kSingleFrame);
    // 126996 is 0x1F014, sent with the lowest byte first: 14, F0, 01.
    EXPECT_EQ(request.data, (std::vector<uint8_t>{0x14, 0xF0, 0x01}));  // PGN 126996
    EXPECT_EQ(logs.Count("Sending iso request for Product Information to destination id: 0", "TRACE"), 1u);
    EXPECT_EQ(logs.Count("Sending iso request for Product Information to destination id: 3", "TRACE"), 1u);

    const NmeaDevice& created = provider->GetDevices().at(2);
    EXPECT_EQ(created.address, 2);
    EXPECT_FALSE(created.claimed);
    // Address 2 was looked at one run before the last, so its time lies one step of 1001 ms behind
    // the clock.
    EXPECT_EQ(created.lastSeen, clock->Now() - milliseconds(1001));
}

// All 256 addresses are claimed, so every run sends a request. Runs 1 to 253 ask addresses 0 to
// 252, and run 254 starts again at 0.
TEST_F(ServiceProviderTest, ProbeWrapsAfterAddress252AndNeverLooksAtTheLastThree) {
    for (int address = 0; address <= 255; ++address) {
        provider->GetOrCreateDevice(static_cast<uint8_t>(address)).claimed = true;
    }
    for (int run = 0; run < 254; ++run) {
        ProbeAfter(milliseconds(1001));
    }
    const std::vector<uint8_t> probed = ProbedAddresses();
    ASSERT_EQ(probed.size(), 254u);
    for (size_t i = 0; i <= 252; ++i) {
        EXPECT_EQ(probed[i], i);
    }
    EXPECT_EQ(probed[253], 0);
}

TEST_F(ServiceProviderTest, ProbeWithoutTheBusInterfaceOnlyMovesItsTime) {
    provider->GetOrCreateDevice(0).claimed = true;
    bus.reset();
    ProbeAfter(milliseconds(1001));
    // The address does not move on, so no device is skipped while the bus is away; the single
    // record shows that none was created either.
    EXPECT_EQ(provider->GetProbeAddress(), 0);
    EXPECT_EQ(provider->GetDevices().size(), 1u);
}

TEST_F(ServiceProviderTest, SyncQueueKeepsEveryRequestInOrder) {
    provider->AddToSyncQueue(0x20);
    provider->AddToSyncQueue(0x21);
    provider->AddToSyncQueue(0x20);
    // The second 0x20 stays in the queue: requests are not merged, even for an address that
    // already waits.
    EXPECT_EQ(provider->GetSyncQueue(), (ServiceProvider::SyncQueue{0x20, 0x21, 0x20}));
}

}  // namespace
}  // namespace qel::core
