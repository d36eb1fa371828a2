// What the display bridge's messages do: the core commands post gateway messages through the bus
// adapter, and the bus-side control processor turns the core's control requests into frames.
#include "base/gateway/mfd_control_message.h"
#include "base/gateway/mfd_status_update_message.h"
#include "base/gateway/request_n2k_sync.h"
#include "base/gateway/soft_switch_details_service_available_info.h"
#include "base/message_command_handler.h"
#include "base/message_parsing_handler.h"
#include "core/n2k/arvelo_bootloading_message_parser.h"
#include "core/n2k/arvelo_mfd_control_update_parser.h"
#include "core/n2k/arvelo_mfd_network_management_command.h"
#include "core/n2k/arvelo_mfd_network_management_parser.h"
#include "core/n2k/arvelo_mfd_status_update_command.h"
#include "core/n2k/arvelo_mfd_status_update_parser.h"
#include "core/n2k/gateway/processors/mfd_control_processor.h"
#include "support/fake_communicator.h"
#include "support/fake_core_api_adapter.h"
#include "support/log_capture.h"
#include "support/proprietary_frames.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel::core::n2k {
namespace {

namespace msg = base::gateway::messages;
using Bytes = std::vector<uint8_t>;
using ParsingHandler = base::MessageParsingHandler<CanRawMessage>;
using CommandHandler = base::MessageCommandHandler<CanRawMessage>;

// Puts a payload behind the proprietary header. The id and the sub-id pick the message: the tests
// below use 400001 with 1 for status updates, and 400000 with 1 or 4 for network management.
Bytes Frame(uint32_t id, uint8_t subId, const Bytes& payload) {
    return test::Concat(test::BuiltHeaderBytes(id, subId, 0x05, 0xFF), payload);
}

// Sends to 255, as a broadcast; no test here depends on the source address.
CanRawMessage Raw(Bytes data, uint8_t source = 0x21) {
    return test::ProprietaryFrame(std::move(data), source, 255);
}

// The core's bus registries as far as the bridge is concerned: the proprietary parsers that share
// PGN 126720 here, and the two bridge commands posting through a recording bus adapter.
class MfdBridgeCommandTest : public ::testing::Test {
protected:
    // Builds the whole receiving path: HandleMessage takes a raw frame, a registered parser
    // decodes it, and the matching command posts the result to the adapter, where the tests read
    // it. The parsers come first because the command handler is constructed with them.
    void SetUp() override {
        parsers = std::make_shared<ParsingHandler>();
        parsers->RegisterParser<ArveloMfdStatusUpdateParser>();
        parsers->RegisterParser<ArveloBootloadingMessageParser>();
        parsers->RegisterParser<ArveloMfdNetworkManagementParser>();
        parsers->RegisterParser<ArveloMfdControlUpdateParser>();
        commands = std::make_shared<CommandHandler>(parsers);
        adapter = std::make_shared<test::FakeCoreApiAdapter>();
        commands->RegisterCommand<ArveloMfdStatusUpdateCommand>(
            std::weak_ptr<core::gateway::IQelCoreApiAdapter>(adapter));
        commands->RegisterCommand<ArveloMfdNetworkManagementCommand>(
            std::weak_ptr<core::gateway::IQelCoreApiAdapter>(adapter));
    }

    std::shared_ptr<ParsingHandler> parsers;
    std::shared_ptr<CommandHandler> commands;
    // The commands get weak references, so this member alone keeps the adapter alive; resetting it
    // is how a test takes the adapter away.
    std::shared_ptr<test::FakeCoreApiAdapter> adapter;
};

TEST_F(MfdBridgeCommandTest, StatusUpdatePostsOneMessageWithTheRawFieldsOfEveryEntry) {
    // After the header byte 0x5A and the count 3, each entry is length, channel id low byte first,
    // type and status bytes. The length counts itself: the second entry has 6 bytes, 2C 01 is
    // channel 300, 3 the type, and 6 - 4 = 2 status bytes remain, 01 and 55.
    commands->HandleMessage(Raw(Frame(400001, 1, {0x5A, 3,                                                   //
                                                  5, 0x02, 0x01, 0, 0x81,                                     //
                                                  6, 0x2C, 0x01, 3, 0x01, 55,                                 //
                                                  10, 0xF4, 0x01, 5, 0x01, 0x02, 0x10, 0x20, 0x30, 0x40})));
    // Three entries still make one message; the list of all posts is checked, so an extra message
    // of another type would be noticed too.
    ASSERT_EQ(adapter->posted.size(), 1u);
    const auto posted = adapter->PostedOf<msg::MfdStatusUpdateMessage>();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]->headerByte, 0x5A);
    EXPECT_TRUE(posted[0]->requestId.empty());

    struct Expected {
        uint16_t id;
        uint8_t type;
        uint32_t rawValue;
        // Has room for 10 status bytes; those that the frame did not carry are expected as zero.
        // The third entry has length 10 and so fills 10 - 4 = 6 of them.
        std::array<uint8_t, 10> rawStatus;
    };
    const std::vector<Expected> expected = {
        {0x0102, 0, 0x81, {0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {300, 3, 0x01, {0x01, 55, 0, 0, 0, 0, 0, 0, 0, 0}},
        {500, 5, 0x01, {0x01, 0x02, 0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0}},
    };
    // Must stop the test on a mismatch, since the loop indexes updates by the size of the expected
    // list.
    ASSERT_EQ(posted[0]->updates.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const msg::MfdStatusUpdate& update = posted[0]->updates[i];
        EXPECT_EQ(update.channelId, expected[i].id);
        EXPECT_EQ(update.channelType, expected[i].type);
        EXPECT_EQ(update.rawValue, expected[i].rawValue);
        EXPECT_EQ(update.rawStatus, expected[i].rawStatus);
        // The channel cache derives these from the raw fields.
        EXPECT_EQ(update.state, 0);
        EXPECT_EQ(update.dimmerLevel, 0);
        EXPECT_EQ(update.signalValue, 0u);
        EXPECT_EQ(update.flags, 0);
        EXPECT_EQ(update.secondStatus, 0);
    }
}

TEST_F(MfdBridgeCommandTest, StatusUpdateWithoutEntriesStillPostsAnEmptyMessage) {
    // A count of 0 is valid and differs from a missing count, which MalformedFramesPostNothing
    // expects to be refused.
    commands->HandleMessage(Raw(Frame(400001, 1, {0x07, 0})));
    const auto posted = adapter->PostedOf<msg::MfdStatusUpdateMessage>();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]->headerByte, 0x07);
    EXPECT_TRUE(posted[0]->updates.empty());
}

TEST_F(MfdBridgeCommandTest, ServiceDetailsArePostedEntryByEntry) {
    // 34 12 is the service field 0x1234, low byte first, and the final 1 is the number of entries.
    Bytes payload = {0x34, 0x12, 0x9C, 1};
    // The length 16 covers the whole entry: 1 length byte, 2 for the id, 2 single bytes, 2 for the
    // word, 4 for the value, 1 for the text length, 3 letters and 1 spare byte. The spare 0xEE
    // belongs to the entry but must not end up in the text.
    const Bytes entry = {16, 0x02, 0x01, 0x11, 0x22, 0x44, 0x33, 0xD4, 0xC3, 0xB2, 0xA1, 3, 'a', 'b', 'c', 0xEE};
    payload.insert(payload.end(), entry.begin(), entry.end());
    commands->HandleMessage(Raw(Frame(400000, 4, payload)));

    const auto posted = adapter->PostedOf<msg::SoftSwitchDetailsServiceAvailableInfo>();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(adapter->posted.size(), 1u);
    EXPECT_EQ(posted[0]->serviceField, 0x1234);
    ASSERT_EQ(posted[0]->details.size(), 1u);
    const msg::SoftSwitchServiceDetail& detail = posted[0]->details[0];
    EXPECT_EQ(detail.id, 0x0102);
    EXPECT_EQ(detail.length, 16);
    EXPECT_EQ(detail.entryByte1, 0x11);
    EXPECT_EQ(detail.entryByte2, 0x22);
    // The bytes 44 33 and D4 C3 B2 A1 are all different, so a wrong byte order or offset gives
    // another number here or in entryValue.
    EXPECT_EQ(detail.entryWord, 0x3344);
    EXPECT_EQ(detail.entryValue, 0xA1B2C3D4u);
    EXPECT_EQ(detail.textLength, 3);
    EXPECT_EQ(detail.text, "abc");
}

TEST_F(MfdBridgeCommandTest, ServiceAnnouncementIsLeftToTheLinkLayer) {
    // Same id as the service details but sub-id 1, for which the command must not post anything.
    commands->HandleMessage(Raw(Frame(400000, 1, {0, 0x78, 0x56, 0x34, 0x12, 0x03})));
    EXPECT_TRUE(adapter->posted.empty());
}

TEST_F(MfdBridgeCommandTest, MalformedFramesPostNothing) {
    // The frames break one rule each. In the first, the count says 2 but the single 5-byte entry
    // uses up the data; a length of 0 would not move the reader forward; a length of 9 reaches
    // beyond the 5 bytes left. Five management bytes are too few, while the six used in
    // CommandsRunQuietlyOnceTheAdapterIsGone are accepted.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"status count larger than the entries", Frame(400001, 1, {0, 2, 5, 1, 0, 0, 1})},
        {"status entry length 0", Frame(400001, 1, {0, 1, 0, 1, 0, 0, 1})},
        {"status entry past the end", Frame(400001, 1, {0, 1, 9, 1, 0, 0, 1})},
        {"status without count", Frame(400001, 1, {})},
        {"management too short", Frame(400000, 4, {0, 0, 0, 0, 0})},
        {"management count larger than the entries", Frame(400000, 4, {0, 0, 0, 2, 0xEE, 0xEE})},
    };
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        // A new capture for each case, so the counts of 1 below refer to this frame alone.
        test::LogCapture logs;
        commands->HandleMessage(Raw(data));
        // The adapter is not cleared between cases, so one wrong post would also make the later
        // ones fail.
        EXPECT_TRUE(adapter->posted.empty());
        EXPECT_EQ(logs.Count("Malformed MFD", "WARNING"), 1u);
        EXPECT_EQ(logs.Count("Error executing command", "ERROR"), 1u);
    }
}

TEST_F(MfdBridgeCommandTest, CommandsRunQuietlyOnceTheAdapterIsGone) {
    // Taken before the reset, as it is the only way left to see whether the adapter was really
    // destroyed.
    const std::weak_ptr<test::FakeCoreApiAdapter> gone = adapter;
    adapter.reset();
    test::LogCapture logs;
    // Both frames are well formed, so nothing posted and nothing logged as an error is due to the
    // missing adapter and not to a parse failure.
    commands->HandleMessage(Raw(Frame(400001, 1, {0, 1, 5, 1, 0, 0, 1})));
    commands->HandleMessage(Raw(Frame(400000, 4, {0, 0, 0, 0, 0, 0})));
    EXPECT_TRUE(gone.expired());  // the commands hold the adapter weakly
    EXPECT_EQ(logs.Count("Group function: 4", "DEBUG"), 1u);  // the frame was parsed
    EXPECT_TRUE(logs.Messages("ERROR").empty());
    EXPECT_TRUE(logs.Messages("WARNING").empty());
}

// ---- MFD control processor ---------------------------------------------------------------------

class MfdControlProcessorTest : public ::testing::Test {
protected:
    // The path runs the other way here: Execute takes a control message, the processor sends typed
    // messages, and the communicator uses the registered parsers to build the frames that Sent()
    // collects. The parsing handler has to be set before the first Execute, since a communicator
    // without one drops messages silently.
    void SetUp() override {
        parsers = std::make_shared<ParsingHandler>();
        parsers->RegisterParser<ArveloMfdControlUpdateParser>();
        parsers->RegisterParser<ArveloMfdNetworkManagementParser>();
        communicator = std::make_shared<test::FakeCommunicator>();
        communicator->SetParsingHandler(parsers);
        processor = std::make_shared<gateway::processors::MfdControlProcessor>(communicator);
    }

    // In the tests an entry is written as kind, channel id, on or off, and level, in that order.
    static std::shared_ptr<msg::MfdControlMessage> Control(std::vector<msg::MfdControlEntry> entries) {
        auto message = std::make_shared<msg::MfdControlMessage>();
        message->entries = std::move(entries);
        return message;
    }

    // The payload after the 11-byte header of every frame sent.
    std::vector<Bytes> SentPayloads() const {
        std::vector<Bytes> result;
        for (const auto& raw : communicator->Sent()) {
            EXPECT_EQ(raw->destinationAddress, 255);
            EXPECT_EQ(raw->transferMethod, CanRawMessage::kFastPacket);
            EXPECT_EQ(raw->priority, 7u);
            EXPECT_TRUE(IsProprietaryFrame(*raw, 400002, 2));
            EXPECT_EQ(raw->data[7], 0xF0);
            EXPECT_EQ(raw->data[8], 0xFF);
            // Cuts off the 11 header bytes, so the expected tables hold just the part that depends
            // on the entry.
            result.emplace_back(raw->data.begin() + 11, raw->data.end());
        }
        return result;
    }

    std::shared_ptr<ParsingHandler> parsers;
    std::shared_ptr<test::FakeCommunicator> communicator;
    std::shared_ptr<gateway::processors::MfdControlProcessor> processor;
};

TEST_F(MfdControlProcessorTest, EachControlEntryBecomesOneFrame) {
    struct Case {
        const char* name;
        msg::MfdControlEntry entry;
        std::vector<Bytes> payloads;  // after the header
    };
    // The fourth payload byte is the entry's length, itself included: 5 for kinds 0 and 1, which
    // end in the on or off byte, and 6 for kind 3, which ends in 0 and the level. Channel 300 is
    // 0x012C and goes out as 2C 01. Kinds 2 and 5 must produce no frame, so their lists are empty.
    const std::vector<Case> cases = {
        {"pulse on", {0, 12, 1, 0}, {{0xFF, 0xFF, 0x01, 5, 12, 0, 0, 1}}},
        {"pulse off, level not sent", {0, 0x0203, 0, 40}, {{0xFF, 0xFF, 0x01, 5, 0x03, 0x02, 0, 0}}},
        {"momentary pressed", {1, 7, 1, 0}, {{0xFF, 0xFF, 0x01, 5, 7, 0, 1, 1}}},
        {"momentary released", {1, 7, 0, 0}, {{0xFF, 0xFF, 0x01, 5, 7, 0, 1, 0}}},
        {"dimmer 55 on channel 300", {3, 300, 1, 55}, {{0xFF, 0xFF, 0x01, 6, 0x2C, 0x01, 3, 0, 55}}},
        {"dimmer off", {3, 300, 0, 0}, {{0xFF, 0xFF, 0x01, 6, 0x2C, 0x01, 3, 0, 0}}},
        {"signal value is not sent", {5, 9, 1, 0}, {}},
        {"unknown kind is not sent", {2, 9, 1, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The communicator is shared by all cases; without this, each would also see the frames of
        // those before it.
        communicator->ClearSent();
        processor->Execute(Control({c.entry}));
        const std::vector<Bytes> payloads = SentPayloads();
        EXPECT_EQ(payloads, c.payloads);
        for (const auto& raw : communicator->Sent()) {
            // 11 header bytes plus 9 make 20 for a dimmer, and plus 8 make 19 for the others. For
            // the kinds that are not sent the loop has nothing to visit.
            EXPECT_EQ(raw->data.size(), c.entry.kind == 3 ? 20u : 19u);
        }
    }
}

TEST_F(MfdControlProcessorTest, EntriesAreSentInOrderSkippingUnsendableOnes) {
    // Four entries give three frames: the kind 5 entry is passed over and does not stop those
    // behind it. The dimmer entry is marked off but has level 100, and 100 is sent, so for kind 3
    // the level alone counts.
    processor->Execute(Control({{1, 4, 1, 0}, {5, 8, 1, 0}, {3, 2, 0, 100}, {0, 3, 0, 0}}));
    EXPECT_EQ(SentPayloads(), (std::vector<Bytes>{{0xFF, 0xFF, 0x01, 5, 4, 0, 1, 1},
                                                   {0xFF, 0xFF, 0x01, 6, 2, 0, 3, 0, 100},
                                                   {0xFF, 0xFF, 0x01, 5, 3, 0, 0, 0}}));
}

TEST_F(MfdControlProcessorTest, SendsNothingForOtherMessagesEmptyRequestsOrAMissingBus) {
    EXPECT_EQ(processor->GetName(), "NMEA2000 MFD Control message");
    // A message of another type must be ignored, just like the null pointer and the empty list
    // that follow; one check after the three calls covers them all.
    processor->Execute(std::make_shared<msg::RequestN2kSync>());
    processor->Execute(nullptr);
    processor->Execute(Control({}));
    EXPECT_TRUE(communicator->Sent().empty());

    auto released = Control({{1, 4, 0, 0}});
    released->releaseAll = true;  // the core has already turned a release-all into entries
    processor->Execute(released);
    // The flag adds no frames of its own: one entry gives one frame. Nothing was sent earlier in
    // this test, so the total is 1.
    EXPECT_EQ(communicator->Sent().size(), 1u);

    const std::weak_ptr<test::FakeCommunicator> gone = communicator;
    // Drops the fixture's reference while the processor still exists. If the processor held the
    // communicator strongly, gone would not expire and the check below would fail.
    communicator.reset();
    processor->Execute(Control({{0, 1, 1, 0}}));  // must neither crash nor keep the bus alive
    EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace qel::core::n2k
