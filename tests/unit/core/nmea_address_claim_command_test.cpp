// What the core makes of the address claims seen on the bus: the service provider's device map
// follows every claim, and a newly seen switching module of the maker is asked for its bootloader
// information and queued for a sync request.
#include "core/n2k/n2k_catalogue.h"
#include "core/n2k/nmea_address_claim.h"
#include "core/n2k/proprietary_header.h"
#include "core/nmea_device.h"
#include "core/service_provider.h"
#include "support/fake_communicator.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace qel::core::n2k {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kMaker = kManufacturerCode;
constexpr uint16_t kOtherMaker = (kManufacturerCode + 1) & 0x7FF;

struct Claim {
    uint8_t address;
    uint16_t manufacturerCode;
    uint32_t identityNumber;
};

// A received claim; the NAME's other fields are fixed: instance 0x21, function 140, class 30,
// system instance 5, industry group 4, arbitrary address capable.
CanRawMessage ClaimFrame(const Claim& claim) {
    CanRawMessage raw;
    raw.pgn = NmeaAddressClaim::kPgn;
    raw.sourceAddress = claim.address;
    raw.destinationAddress = CanRawMessage::kGlobalAddress;
    raw.transferMethod = CanRawMessage::kSingleFrame;
    raw.data = {static_cast<uint8_t>(claim.identityNumber & 0xFF),
                static_cast<uint8_t>((claim.identityNumber >> 8) & 0xFF),
                static_cast<uint8_t>(((claim.identityNumber >> 16) & 0x1F) | ((claim.manufacturerCode << 5) & 0xE0)),
                static_cast<uint8_t>(claim.manufacturerCode >> 3),
                0x21,
                140,
                30 << 1,
                0x05 | 4 << 4 | 0x80};
    return raw;
}

// The bootloader-information request to one address, as it leaves the bus registry.
Bytes BootloaderRequestBytes() {
    return {kManufacturerWord & 0xFF, kManufacturerWord >> 8, 0xFF, 0xFF, 0xA4, 0x0D, 0x03,  // id 200100
            0xF0, 0xFF, 0x00, 176, 0xFF};
}

// The core's bus registries as the core fills them, a recording bus interface and a real service
// provider.
class NmeaAddressClaimCommandTest : public ::testing::Test {
protected:
    void SetUp() override { Wire(); }

    // Fresh registries, bus interface and service provider.
    void Wire() {
        parsers = std::make_shared<ICommunicator::ParsingHandler>();
        RegisterN2kParsers(*parsers);
        commands = std::make_shared<ICommunicator::CommandHandler>(parsers);
        communicator = std::make_shared<test::FakeCommunicator>();
        communicator->SetParsingHandler(parsers);
        serviceProvider = std::make_shared<ServiceProvider>(communicator, std::weak_ptr<gateway::IQelCoreApiAdapter>());
        N2kCommandCollaborators collaborators;
        collaborators.communicator = communicator;
        collaborators.serviceProvider = serviceProvider;
        RegisterN2kCommands(*commands, collaborators);
    }

    std::shared_ptr<ICommunicator::ParsingHandler> parsers;
    std::shared_ptr<ICommunicator::CommandHandler> commands;
    std::shared_ptr<test::FakeCommunicator> communicator;
    std::shared_ptr<ServiceProvider> serviceProvider;
};

TEST_F(NmeaAddressClaimCommandTest, ClaimSequencesUpdateTheDeviceRecordAndAskNewModulesOnce) {
    constexpr uint8_t kAddress = 0x30;
    const struct {
        std::string name;
        std::vector<Claim> claims;
        bool communicatorGone;
        size_t requests;  // bootloader requests sent, each to kAddress (while the bus interface lives)
        std::deque<uint8_t> syncQueue;
        uint32_t identityNumber;  // the record's afterwards
        uint16_t manufacturerCode;
        bool switchingModule;  // the record holds a switching-module record
    } cases[] = {
        {"first claim of a maker's module", {{kAddress, kMaker, 0x12345}}, false, 1, {kAddress}, 0x12345, kMaker, true},
        {"same module claims twice",
         {{kAddress, kMaker, 0x12345}, {kAddress, kMaker, 0x12345}},
         false,
         1,
         {kAddress},
         0x12345,
         kMaker,
         true},
        {"another maker takes the address",
         {{kAddress, kMaker, 0x12345}, {kAddress, kOtherMaker, 0x777}},
         false,
         1,
         {kAddress},
         0x777,
         kOtherMaker,
         false},
        {"another module of the maker takes the address",
         {{kAddress, kMaker, 0x12345}, {kAddress, kMaker, 0x1FFFFF}},
         false,
         2,
         {kAddress, kAddress},
         0x1FFFFF,
         kMaker,
         true},
        {"another maker's first claim", {{kAddress, kOtherMaker, 0x777}}, false, 0, {}, 0x777, kOtherMaker, false},
        // A new record's identity number is 0 too, so the claim brings nothing new.
        {"maker's module with identity 0", {{kAddress, kMaker, 0}}, false, 0, {}, 0, kMaker, false},
        {"bus interface gone", {{kAddress, kMaker, 0x12345}}, true, 0, {kAddress}, 0x12345, kMaker, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Wire();
        if (c.communicatorGone) {
            communicator.reset();  // the command and the service provider hold it weakly
        }

        for (const Claim& claim : c.claims) {
            commands->HandleMessage(ClaimFrame(claim));
        }

        if (communicator) {
            ASSERT_EQ(communicator->Sent().size(), c.requests);
            for (const auto& sent : communicator->Sent()) {
                ASSERT_NE(sent, nullptr);
                EXPECT_EQ(sent->pgn, kProprietaryPgn);
                EXPECT_EQ(sent->sourceAddress, 0);
                EXPECT_EQ(sent->destinationAddress, kAddress);
                EXPECT_EQ(sent->transferMethod, CanRawMessage::kFastPacket);
                EXPECT_EQ(sent->priority, 7u);
                EXPECT_EQ(sent->data, BootloaderRequestBytes());
            }
        }
        EXPECT_EQ(serviceProvider->GetSyncQueue(), c.syncQueue);
        ASSERT_EQ(serviceProvider->GetDevices().count(kAddress), 1u);
        const NmeaDevice& device = serviceProvider->GetDevices().at(kAddress);
        EXPECT_TRUE(device.claimed);
        EXPECT_EQ(device.address, kAddress);
        EXPECT_NE(device.lastSeen, std::chrono::steady_clock::time_point{});
        EXPECT_EQ(device.uniqueNumber, c.identityNumber);
        EXPECT_EQ(device.manufacturerCode, c.manufacturerCode);
        EXPECT_EQ(device.deviceInstance, 0x21);
        EXPECT_EQ(device.deviceFunction, 140);
        EXPECT_EQ(device.deviceClass, 30);
        EXPECT_EQ(device.systemInstance, 5);
        EXPECT_EQ(device.industryGroup, 4);
        EXPECT_EQ(device.arbitraryAddressCapable, 1);
        EXPECT_EQ(device.arveloDevice != nullptr, c.switchingModule);
        if (device.arveloDevice) {
            EXPECT_NE(device.arveloDevice->timeStamp, std::chrono::steady_clock::time_point{});
            EXPECT_EQ(device.arveloDevice->productCode, 0u);
            EXPECT_TRUE(device.arveloDevice->subUnits.empty());
        }
        EXPECT_EQ(serviceProvider->GetDevices().size(), 1u);  // no other address touched
    }
}

TEST_F(NmeaAddressClaimCommandTest, RepeatedClaimRefreshesTheRecordAndKeepsItsSwitchingModule) {
    const Claim claim{0x41, kMaker, 0x4242};
    commands->HandleMessage(ClaimFrame(claim));
    NmeaDevice& device = serviceProvider->GetDevices().at(0x41);
    const std::shared_ptr<ArveloDevice> module = device.arveloDevice;
    ASSERT_NE(module, nullptr);
    module->productCode = 77;  // learnt from the module's bootloader reply meanwhile
    module->timeStamp = {};
    device.lastSeen = {};

    commands->HandleMessage(ClaimFrame(claim));

    EXPECT_EQ(device.arveloDevice, module);
    EXPECT_EQ(module->productCode, 77u);
    EXPECT_NE(module->timeStamp, std::chrono::steady_clock::time_point{});
    EXPECT_NE(device.lastSeen, std::chrono::steady_clock::time_point{});

    // A different module at the address gets a record of its own.
    commands->HandleMessage(ClaimFrame({0x41, kMaker, 0x4243}));
    ASSERT_NE(device.arveloDevice, nullptr);
    EXPECT_NE(device.arveloDevice, module);
    EXPECT_EQ(device.arveloDevice->productCode, 0u);
}

TEST_F(NmeaAddressClaimCommandTest, ClaimIsIgnoredWhenTheServiceProviderIsGone) {
    std::weak_ptr<ServiceProvider> watched = serviceProvider;
    serviceProvider.reset();
    ASSERT_TRUE(watched.expired());

    commands->HandleMessage(ClaimFrame({0x30, kMaker, 0x12345}));

    EXPECT_TRUE(communicator->Sent().empty());
}

TEST_F(NmeaAddressClaimCommandTest, ShortClaimIsLoggedAndChangesNothing) {
    test::LogCapture log;
    CanRawMessage raw = ClaimFrame({0x30, kMaker, 0x12345});
    raw.destinationAddress = 17;
    raw.data.resize(7);

    commands->HandleMessage(raw);

    const std::vector<std::string> errors = log.Messages("ERROR");
    ASSERT_GE(errors.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(errors.begin(), errors.begin() + 4),
              (std::vector<std::string>{"Address claim is faulty.", "Source address: 48", "Destination address: 17",
                                        "Expect address claim to contains at least 8 bytes and size is 7"}));
    EXPECT_TRUE(communicator->Sent().empty());
    EXPECT_TRUE(serviceProvider->GetDevices().empty());
    EXPECT_TRUE(serviceProvider->GetSyncQueue().empty());
}

}  // namespace
}  // namespace qel::core::n2k
