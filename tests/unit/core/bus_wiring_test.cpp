// The bus side of the running core: the bus catalogue's parsers and commands, and the road from the
// link's registries and the service-provider tracker through the core's routing to the frames
// handed to the bus interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <sys/stat.h>

#include "base/gateway/messages.h"
#include "base/mangled_type_name.h"
#include "base/uv/loop.h"
#include "core/core_message_manager.h"
#include "core/icore_communicator.h"
#include "core/n2k/arvelo_bootloading_message.h"
#include "core/n2k/arvelo_bootloading_message_parser.h"
#include "core/n2k/arvelo_dummy_reply_parser.h"
#include "core/n2k/arvelo_io_status_report_parser.h"
#include "core/n2k/arvelo_production_params_parser.h"
#include "core/n2k/bootloader/arvelo_bootloading_message_reply_parser.h"
#include "core/n2k/configuration/net_list_message_parsers.h"
#include "core/n2k/configuration/arvelo_configuration_message_parser.h"
#include "core/n2k/arvelo_mfd_control_update.h"
#include "core/n2k/arvelo_mfd_control_update_parser.h"
#include "core/n2k/arvelo_mfd_network_management.h"
#include "core/n2k/arvelo_mfd_network_management_parser.h"
#include "core/n2k/arvelo_mfd_status_update.h"
#include "core/n2k/arvelo_mfd_status_update_parser.h"
#include "core/n2k/gateway/qel_core_n2k_adapter.h"
#include "core/n2k/n2k_catalogue.h"
#include "core/n2k/nmea_address_claim.h"
#include "core/n2k/nmea_address_claim_parser.h"
#include "core/n2k/nmea_iso_acknowledgement_parser.h"
#include "core/n2k/nmea_node_information_parsers.h"
#include "core/n2k/nmea_iso_commanded_address_parser.h"
#include "core/n2k/nmea_iso_request.h"
#include "core/n2k/nmea_iso_request_parser.h"
#include "core/n2k/proprietary_header.h"
#include "core/qel_core.h"
#include "core/service_provider.h"
#include "support/fake_communicator.h"
#include "support/fake_core_api_adapter.h"
#include "support/fake_websocket.h"
#include "support/frame_builder.h"
#include "support/temp_directory.h"

namespace qel::test {
namespace {

namespace msg = base::gateway::messages;
using core::ICommunicator;
using core::n2k::CanRawMessage;
using Bytes = std::vector<uint8_t>;

// Builds a proprietary frame body: eleven header bytes, then the payload. The message id takes
// bytes 4 to 6, low byte first, so 400000 (0x061A80) becomes 0x80, 0x1A, 0x06; bits above the 24th
// are dropped. The sub-id is the last header byte. The parsers and the checks further down read
// the same positions, so a byte inserted here shifts everything after it.
Bytes Proprietary(uint32_t messageId, uint8_t subId, const Bytes& payload) {
    const uint8_t header[] = {core::n2k::kManufacturerWord & 0xFF,
                              core::n2k::kManufacturerWord >> 8,
                              0xFF,
                              0xFF,
                              static_cast<uint8_t>(messageId & 0xFF),
                              static_cast<uint8_t>((messageId >> 8) & 0xFF),
                              static_cast<uint8_t>(messageId >> 16),
                              0x05,
                              0xFF,
                              0,
                              subId};
    // The vector is sized for both parts before copying, because std::copy writes into existing
    // elements and does not grow the target. An empty payload leaves a body of just the header.
    Bytes data(sizeof header + payload.size());
    std::copy(std::begin(header), std::end(header), data.begin());
    std::copy(payload.begin(), payload.end(), data.begin() + sizeof header);
    return data;
}

// Wraps data as a received broadcast frame. The PGN alone decides the transport kind: the
// proprietary PGN becomes a fast packet, because its header already exceeds the 8 bytes of a
// single CAN frame, and other PGNs become single frames. The default source 0x23 is the address 35
// that the re-sync test gives to the tracker.
CanRawMessage Raw(uint32_t pgn, Bytes data, uint8_t source = 0x23) {
    return test::ReceivedFrame(pgn, std::move(data), source, CanRawMessage::kGlobalAddress,
                               pgn == core::n2k::kProprietaryPgn ? CanRawMessage::kFastPacket
                                                                 : CanRawMessage::kSingleFrame);
}

// A status update of the display bridge: channel 7 (pulse) on, channel 12 (dimmer) on at 40 %.
CanRawMessage StatusUpdate() {
    // The second payload byte is the number of entries, and each entry begins with its own size,
    // that byte included: 5 bytes for channel 7, 6 for channel 12 because the dimmer adds a level.
    // The channel id follows low byte first, then the type (0 or 3) and the state. When adding an
    // entry, adapt both the count and the size.
    return Raw(core::n2k::kProprietaryPgn, Proprietary(core::n2k::ArveloMfdStatusUpdate::kMessageId, 1,
                                                       {0x5A, 2,                     //
                                                        5, 7, 0, 0, 0x01,            //
                                                        6, 12, 0, 3, 0x01, 40}));
}

// The bridge's service announcement (sub-id 1): checksum 0x1234ABCD, service byte 1.
CanRawMessage Announcement() {
    // The checksum is stored low byte first after a leading zero, so CD AB 34 12 reads back as
    // 0x1234ABCD.
    return Raw(core::n2k::kProprietaryPgn,
               Proprietary(core::n2k::ArveloMfdNetworkManagement::kMessageId, 1, {0, 0xCD, 0xAB, 0x34, 0x12, 1}));
}

// The bridge's service details (sub-id 4) without entries.
CanRawMessage ServiceDetails() {
    // The first two payload bytes, 34 12, come out low byte first as the service field 0x1234,
    // which the command test checks.
    return Raw(core::n2k::kProprietaryPgn,
               Proprietary(core::n2k::ArveloMfdNetworkManagement::kMessageId, 4, {0x34, 0x12, 0, 0, 0xFF, 0xFF}));
}

// Lists the dynamic types of registered parsers in the order of the list, so that a comparison
// checks order and completeness at once. Names are compared rather than pointers, which makes a
// mismatch readable in the test output. The entries must not be null, since typeid on a
// dereferenced null pointer throws.
std::vector<std::string> TypesOf(const ICommunicator::ParsingHandler::ParserList& parsers) {
    std::vector<std::string> types;
    for (const auto& parser : parsers) {
        types.push_back(base::MangledTypeName(typeid(*parser)));
    }
    return types;
}

// The expected side of the comparison with TypesOf. Both go through MangledTypeName, so the
// strings match exactly when the types do, whatever form the compiler gives the names.
template <typename T>
std::string TypeOf() {
    return base::MangledTypeName(typeid(T));
}

// Checks the catalogue in three ways: which parsers are listed under a PGN, which one is chosen
// for an incoming frame, and which one builds an outgoing message. Adding or moving a parser in
// the catalogue changes the expected list for the shared PGN.
TEST(BusCatalogueTest, ParsersSitUnderTheirPgnsAndProprietaryFramesFindTheirOwn) {
    ICommunicator::ParsingHandler parsers;
    core::n2k::RegisterN2kParsers(parsers);

    using namespace core::n2k;
    // The comparison is with a list of one, so a second parser registered under this PGN would
    // fail it just as a missing one would.
    EXPECT_EQ(TypesOf(parsers.GetParsers(60928)), std::vector<std::string>{TypeOf<NmeaAddressClaimParser>()});
    EXPECT_EQ(TypesOf(parsers.GetParsers(59904)), std::vector<std::string>{TypeOf<NmeaIsoRequestParser>()});
    EXPECT_EQ(TypesOf(parsers.GetParsers(59392)), std::vector<std::string>{TypeOf<NmeaIsoAcknowledgementParser>()});
    EXPECT_EQ(TypesOf(parsers.GetParsers(65240)), std::vector<std::string>{TypeOf<NmeaIsoCommandedAddressParser>()});
    // Consulted newest first: the reverse of the catalogue order.
    EXPECT_EQ(TypesOf(parsers.GetParsers(kProprietaryPgn)),
              (std::vector<std::string>{TypeOf<ArveloMfdControlUpdateParser>(),
                                        TypeOf<ArveloMfdNetworkManagementParser>(),
                                        TypeOf<ArveloProductionParamsParser>(),
                                        TypeOf<ArveloIoStatusReportParser>(),
                                        TypeOf<NetListCompleteMessageParser>(),
                                        TypeOf<NetListPropertiesDataMessageParser>(),
                                        TypeOf<NetListSetupMessageParser>(),
                                        TypeOf<NetListSignalDataMessageParser>(),
                                        TypeOf<NetListAcknowledgementMessageParser>(),
                                        TypeOf<ArveloBootloadingMessageReplyParser>(),
                                        TypeOf<ArveloConfigurationMessageParser>(),
                                        TypeOf<ArveloBootloadingMessageParser>(),
                                        TypeOf<ArveloDummyReplyParser>(),
                                        TypeOf<ArveloMfdStatusUpdateParser>()}));
    EXPECT_EQ(TypesOf(parsers.GetParsers(126993)), std::vector<std::string>{TypeOf<NmeaHeartbeatParser>()});

    // Each proprietary message is taken by its own parser although four share the PGN.
    const struct {
        CanRawMessage raw;
        std::string parser;
    } frames[] = {
        {StatusUpdate(), TypeOf<ArveloMfdStatusUpdateParser>()},
        {Announcement(), TypeOf<ArveloMfdNetworkManagementParser>()},
        {ServiceDetails(), TypeOf<ArveloMfdNetworkManagementParser>()},
        {Raw(kProprietaryPgn, Proprietary(ArveloMfdControlUpdate::kMessageId, 1, {1, 7, 0, 1})),
         TypeOf<ArveloMfdControlUpdateParser>()},
    };
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame.parser);
        // All frames in the table carry the same PGN, so the lookup has to tell them apart by
        // their content. The two network-management frames differ in sub-id (1 and 4) and must
        // still end at the same parser.
        const auto parser = parsers.FindParser(frame.raw);
        ASSERT_NE(parser, nullptr);
        EXPECT_EQ(base::MangledTypeName(typeid(*parser)), frame.parser);
    }

    // Building picks the parser of the message's own class under the shared PGN.
    ArveloMfdNetworkManagement sync;
    // Sub-id and destination are the only fields set; the message is only built here, never sent.
    sync.subId = ArveloMfdNetworkManagement::kSyncRequest;
    sync.destinationAddress = 255;
    const std::unique_ptr<CanRawMessage> built = parsers.GetRawMessage(sync);
    ASSERT_NE(built, nullptr);
    // Guards the indexing below: a body shorter than the header would otherwise be read past its
    // end.
    ASSERT_GE(built->data.size(), kProprietaryHeaderSize);
    // Puts the 24-bit message id together again, low byte first: 0x80 + (0x1A << 8) + (0x06 << 16)
    // = 128 + 6656 + 393216 = 400000.
    EXPECT_EQ(built->data[4] | (built->data[5] << 8) | (built->data[6] << 16), 400000);
    EXPECT_EQ(built->data[kSubIdOffset], ArveloMfdNetworkManagement::kSyncRequest);
}

// Feeds raw frames through parser and command and counts what arrives at the core adapter. The
// frames that should have no effect matter as much as the two that post something, because the
// total at the end covers them too.
TEST(BusCatalogueTest, EachMessageClassRunsExactlyOneCoreCommand) {
    auto parsers = std::make_shared<ICommunicator::ParsingHandler>();
    core::n2k::RegisterN2kParsers(*parsers);
    // The command handler gets the parser registry because it is handed raw frames and needs a
    // parser to turn them into the message class a command is registered for.
    ICommunicator::CommandHandler commands(parsers);
    auto adapter = std::make_shared<FakeCoreApiAdapter>();
    // Only the core adapter is filled in. Commands that need another collaborator have to cope
    // with its absence, which the address claim below exercises.
    core::n2k::N2kCommandCollaborators collaborators;
    collaborators.coreAdapter = adapter;
    core::n2k::RegisterN2kCommands(commands, collaborators);
    // A second registration of the catalogue leaves the first commands in place, one per class.
    core::n2k::RegisterN2kCommands(commands, collaborators);

    // If the second registration had added commands instead of leaving the first ones, this frame
    // and the next would each be posted twice and the total would be 4.
    commands.HandleMessage(StatusUpdate());
    commands.HandleMessage(ServiceDetails());
    // The announcement is the link's (its command feeds the tracker); the core's command ignores it.
    commands.HandleMessage(Announcement());
    // Heartbeats and ISO requests have no core command; the address claim's command works on the
    // service provider, which is not given here, so the claim changes nothing.
    commands.HandleMessage(Raw(126993, Bytes(8, 0)));
    // The three bytes are the requested PGN, low byte first: 0x00EE00 is 60928, the address claim.
    commands.HandleMessage(Raw(59904, {0x00, 0xEE, 0x00}));
    commands.HandleMessage(Raw(60928, Bytes(8, 0xFF)));

    // Two posts for five frames: one for the status update and one for the service details. The
    // exact total shows that the announcement, the heartbeat, the ISO request and the claim posted
    // nothing. Being an assertion, it also stops the test before the element accesses below.
    ASSERT_EQ(adapter->posted.size(), 2u);
    ASSERT_EQ(adapter->PostedOf<msg::MfdStatusUpdateMessage>().size(), 1u);
    // Both entries of the status frame arrive in one message, not in one message per channel.
    EXPECT_EQ(adapter->PostedOf<msg::MfdStatusUpdateMessage>()[0]->updates.size(), 2u);
    EXPECT_EQ(adapter->PostedOf<msg::SoftSwitchDetailsServiceAvailableInfo>().size(), 1u);
    EXPECT_EQ(adapter->PostedOf<msg::SoftSwitchDetailsServiceAvailableInfo>()[0]->serviceField, 0x1234);
}

// Opens the core's bus side to the tests.
class TestableQelCore : public core::QelCore {
public:
    using QelCore::QelCore;
    using QelCore::_qelMessageManagement;

    // These accessors hand out the core's own shared objects, not copies, so a frame or
    // announcement given to them takes the same road as one coming from the link.
    std::shared_ptr<ICommunicator::ParsingHandler> Parsers() const { return _n2kParsingHandler; }
    std::shared_ptr<ICommunicator::CommandHandler> Commands() const { return _n2kCommandHandler; }
    std::shared_ptr<core::ServiceProvider> Tracker() const { return _serviceProvider; }
    std::shared_ptr<core::ICoreMessageManager> Manager() const { return _coreMessageManager; }
    std::shared_ptr<core::ICoreCommunicator> CoreCommunicator() const { return _coreCommunicator; }
};

// Notes what the registries held when the link was started.
class RecordingCommunicator : public FakeCommunicator {
public:
    // Counts the parsers before passing the call on. The registry is shared and could still be
    // filled later, so looking at it after start-up would not show whether it was complete when
    // the link began to use it. If a registry is already gone the counts stay 0 and the test on
    // them fails.
    void Init(const std::string& interfaceName, std::weak_ptr<ParsingHandler> parsingHandler,
              std::weak_ptr<CommandHandler> commandHandler, std::weak_ptr<core::ServiceProvider> serviceProvider,
              std::weak_ptr<core::ProductionData> productionData, const base::ProductInfo& productInfo) override {
        if (const auto parsers = parsingHandler.lock()) {
            proprietaryParsersAtInit = parsers->GetParsers(core::n2k::kProprietaryPgn).size();
            addressClaimParsersAtInit = parsers->GetParsers(core::n2k::NmeaAddressClaim::kPgn).size();
        }
        FakeCommunicator::Init(interfaceName, parsingHandler, commandHandler, serviceProvider, productionData,
                               productInfo);
    }

    size_t proprietaryParsersAtInit = 0;
    size_t addressClaimParsersAtInit = 0;
};

class QelCoreBusWiringTest : public ::testing::Test {
protected:
    // Starts a real core with a fake link and a fake websocket. All its files lie in the temporary
    // directory, and of these only the marker is written, so the core starts without any settings,
    // signal or production file. The communicator is shared with the fixture, which lets the tests
    // look at what the core sent.
    void SetUp() override {
        core::QelCoreOptions options;
        options.websocket = websocket;
        options.internalApiPort = 0;  // a free port on localhost
        options.apiHost = "127.0.0.1";
        options.apiPort = 0;
        options.projectInfoFile = directory.File("projectinfo.json");
        options.apiSettingsFile = directory.File("api-settings.json");
        options.signalInfoFile = directory.File("signal-info.json");
        options.productionDataFile = directory.File("serialNumber.json");
        options.notUsedMarkerFile = marker;
        // The marker has to exist before the core runs. The re-sync test later expects it to be
        // gone, which would prove nothing if it had never been there.
        TempDirectory::Write(marker, "");
        core = std::make_unique<TestableQelCore>(communicator, nullptr, nullptr, options);
        ASSERT_TRUE(core->Run());  // the fake server returns at once
    }

    // The core is stopped and destroyed before the default loop closes its handles, so that
    // nothing in the core still uses the loop. The null check covers a set-up that failed before
    // the core was created, as the tear-down runs in that case as well.
    void TearDown() override {
        if (core) {
            core->Stop();
            core.reset();
        }
        base::uv::Loop::GetDefault()->CloseAll();
    }

    // Must stay ahead of the marker: members are initialised in the order of declaration, and the
    // marker's path is made from this directory.
    TempDirectory directory;
    std::string marker = directory.File("is_not_used");
    std::shared_ptr<FakeWebsocket> websocket = std::make_shared<FakeWebsocket>();
    std::shared_ptr<RecordingCommunicator> communicator = std::make_shared<RecordingCommunicator>();
    std::unique_ptr<TestableQelCore> core;
};

// The link is initialised once, with registries that are already full. The 14 parsers are the same
// 14 that the catalogue test lists for the proprietary PGN, so both numbers change together.
// Comparing the locked pointers shows that the link holds the core's own handler and tracker.
TEST_F(QelCoreBusWiringTest, LinkStartsWithTheCompleteCatalogueAndTheCoresTracker) {
    EXPECT_EQ(communicator->InitCount(), 1);
    EXPECT_EQ(communicator->proprietaryParsersAtInit, 14u);
    EXPECT_EQ(communicator->addressClaimParsersAtInit, 1u);
    EXPECT_EQ(communicator->CommandHandlerGiven().lock(), core->Commands());
    ASSERT_NE(core->Tracker(), nullptr);
    EXPECT_EQ(communicator->ServiceProviderGiven().lock(), core->Tracker());
}

TEST_F(QelCoreBusWiringTest, BridgeAnnouncementMakesTheBusSideSendTheResyncRequests) {
    // Drops whatever start-up has sent, so that the positions checked below count from the
    // announcement.
    communicator->ClearSent();
    // What the link's network-management command does with a sub-id 1 announcement.
    core->Tracker()->CreateServiceProviderMessage(35, 5, 0x1234ABCD, 1);
    // Runs one management pass directly, so the test does not depend on timing to see the
    // requests.
    core->_qelMessageManagement();

    // The re-sync's four requests, then the alert service is asked for every alert configuration
    // and alert (the new checksum's alert request).
    const auto& sent = communicator->Sent();
    // Four re-sync requests plus two alert requests. The count is asserted because the checks
    // below index up to position 5.
    ASSERT_EQ(sent.size(), 6u);
    for (const auto& raw : sent) {
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->destinationAddress, CanRawMessage::kGlobalAddress);
    }
    EXPECT_EQ(sent[0]->pgn, core::n2k::NmeaIsoRequest::kPgn);
    EXPECT_EQ(sent[0]->data, (Bytes{0x00, 0xEE, 0x00}));  // asks for every address claim
    const struct {
        uint32_t messageId;
        uint8_t subId;
    } proprietary[] = {{core::n2k::ArveloBootloadingMessage::kMessageId, 176},
                       {core::n2k::ArveloMfdNetworkManagement::kMessageId, 2},
                       {core::n2k::ArveloMfdNetworkManagement::kMessageId, 18}};
    // The table holds the three proprietary requests, which come after the ISO request at position
    // 0; that is why entry i is compared with frame i + 1. The order is part of the check.
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const CanRawMessage& raw = *sent[i + 1];
        EXPECT_EQ(raw.pgn, core::n2k::kProprietaryPgn);
        ASSERT_GE(raw.data.size(), core::n2k::kProprietaryHeaderSize);
        EXPECT_EQ(static_cast<uint32_t>(raw.data[4] | (raw.data[5] << 8) | (raw.data[6] << 16)),
                  proprietary[i].messageId);
        EXPECT_EQ(raw.data[core::n2k::kSourceUnitOffset], core::n2k::kOwnUnitByte);
        EXPECT_EQ(raw.data[core::n2k::kSubIdOffset], proprietary[i].subId);
    }
    EXPECT_EQ(sent[4]->pgn, 126208u);
    // Bytes 1 to 3 name the requested PGN, low byte first: 0x0A, 0xF0, 0x01 is 0x01F00A, which is
    // 126986. The next frame differs only in the first of them, 0x07, which gives 126983.
    EXPECT_EQ(sent[4]->data, (Bytes{0, 0x0A, 0xF0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}));  // PGN 126986
    EXPECT_EQ(sent[5]->pgn, 126208u);
    EXPECT_EQ(sent[5]->data, (Bytes{0, 0x07, 0xF0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}));  // PGN 126983
    // The device-used processor saw the provider too: the first-use marker is gone.
    struct stat info {};
    // stat returns 0 for an existing file, so a non-zero result means that the marker written by
    // the set-up has been removed.
    EXPECT_NE(stat(marker.c_str(), &info), 0);

    // The same checksum again is only a heartbeat: no further requests.
    communicator->ClearSent();
    // Source, checksum and service are the same as before, so the only thing that has changed is
    // that the tracker already knows them. This second pass shows that the requests depend on a
    // new checksum and not on every announcement.
    core->Tracker()->CreateServiceProviderMessage(35, 5, 0x1234ABCD, 1);
    core->_qelMessageManagement();
    EXPECT_TRUE(communicator->Sent().empty());
}

// Follows one claim from the raw frame through parser and command into the tracker, and on to the
// request that the core sends back to the module.
TEST_F(QelCoreBusWiringTest, AddressClaimOfAModuleReachesTheTrackerAndAsksForItsBootloaderInformation) {
    communicator->ClearSent();
    const uint32_t identity = 0x1234;
    const uint16_t maker = core::n2k::kManufacturerCode;
    // The identity has 21 bits and shares byte 2 with the maker code, whose low 3 bits are the top
    // bits of that byte and whose upper 8 bits fill byte 3. Here 0x1234 gives 0x34, 0x12 and
    // leaves the low 5 bits of byte 2 zero. The class 25 sits above a reserved bit, so its byte is
    // 50.
    core->Commands()->HandleMessage(Raw(core::n2k::NmeaAddressClaim::kPgn,
                                        {identity & 0xFF, identity >> 8, static_cast<uint8_t>((maker << 5) & 0xE0),
                                         static_cast<uint8_t>(maker >> 3), 0, 130, 25 << 1, 0x80},
                                        0x44));

    const auto& devices = core->Tracker()->GetDevices();
    // Checked first because at() throws for an address the tracker does not know.
    ASSERT_EQ(devices.count(0x44), 1u);
    EXPECT_TRUE(devices.at(0x44).claimed);
    EXPECT_EQ(devices.at(0x44).uniqueNumber, identity);
    // The claim carries the catalogue's own manufacturer code, and the tracker has attached a
    // device object to it.
    EXPECT_NE(devices.at(0x44).arveloDevice, nullptr);
    EXPECT_EQ(core->Tracker()->GetSyncQueue(), std::deque<uint8_t>{0x44});
    ASSERT_EQ(communicator->Sent().size(), 1u);
    const CanRawMessage& request = *communicator->Sent()[0];
    // The request goes to the claiming module alone, unlike the re-sync requests, which are all
    // broadcast.
    EXPECT_EQ(request.destinationAddress, 0x44);
    ASSERT_GE(request.data.size(), core::n2k::kProprietaryHeaderSize);
    EXPECT_EQ(static_cast<uint32_t>(request.data[4] | (request.data[5] << 8) | (request.data[6] << 16)),
              core::n2k::ArveloBootloadingMessage::kMessageId);
    EXPECT_EQ(request.data[core::n2k::kSubIdOffset], core::n2k::ArveloBootloadingMessage::kRequestSubId);
}

TEST_F(QelCoreBusWiringTest, StatusUpdateFromTheBusFillsTheChannelCache) {
    // What the gRPC end point asked at its start (the channel configuration) is answered first.
    core->Manager()->RunFifo();
    // Empties the outgoing queue, so that the first message taken out further down is the status
    // update and not a leftover from start-up.
    while (core->Manager()->GetNextOutgoingMessage()) {
    }
    // The update is queued before the request, and the single RunFifo below handles both in that
    // order. The cache is therefore filled by the time the request is answered; swapped, the reply
    // could not contain the new values.
    core->Commands()->HandleMessage(StatusUpdate());
    auto request = std::make_shared<msg::MfdStatusUpdateRequest>();
    // Channel 13 is not in the status frame. It is asked for to show that an unknown status still
    // gets an entry in the reply instead of being left out.
    request->channelIds = {7, 12, 13};
    core->CoreCommunicator()->Send(request);
    core->Manager()->RunFifo();

    auto posted = core->Manager()->GetNextOutgoingMessage();
    ASSERT_NE(posted, nullptr);
    EXPECT_EQ(posted->originAdapterId, 3);  // through the bus adapter
    ASSERT_NE(std::dynamic_pointer_cast<msg::MfdStatusUpdateMessage>(posted->message), nullptr);

    // The second outgoing message is the answer to the request. The reply keeps the order of the
    // requested ids, which the indexed checks below rely on.
    auto answered = core->Manager()->GetNextOutgoingMessage();
    ASSERT_NE(answered, nullptr);
    const auto reply = std::dynamic_pointer_cast<msg::MfdStatusUpdateReply>(answered->message);
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(reply->updates.size(), 3u);
    EXPECT_EQ(reply->updates[0].channelId, 7);
    EXPECT_EQ(reply->updates[0].state, 1);
    EXPECT_EQ(reply->updates[1].channelId, 12);
    EXPECT_EQ(reply->updates[1].channelType, 3);
    // The frame carries 40 for 40 %, while the cache holds tenths of a percent: 40 * 10 = 400.
    EXPECT_EQ(reply->updates[1].dimmerLevel, 400);
    EXPECT_EQ(reply->updates[2].channelId, 13);  // never reported: nothing stored
    EXPECT_EQ(reply->updates[2].state, 0);
    EXPECT_EQ(reply->updates[2].rawValue, 0u);
}

}  // namespace
}  // namespace qel::test
