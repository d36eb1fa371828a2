/*
 * Pins down the byte layouts of the messages exchanged with the pages and the rules by which a
 * parser is chosen for them. Most tests are driven by tables: a case names type and command and
 * carries either a builder with the expected bytes or a check for the parsed fields. Outgoing
 * messages run from the typed object through the registry to raw bytes, then to frame text and
 * back; incoming ones run from a page's frame through the registry to the typed object. Further
 * tables cover frames that are too short and directions a message does not support. The tests
 * share no state, since each creates the registry or the parsers it needs.
 */
#include "base/bad_raw_message_exception.h"
#include "base/message_parsing_not_implemented_exception.h"
#include "core/ws/web_versions.h"
#include "n2k/iso_name.h"
#include "support/log_capture.h"
#include "unit/ws/ws_test_parsers.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_set>

namespace qel::core::ws {
namespace {

using test::Bytes;
using test::FromPage;
using test::Handler;
using test::ParseAs;

// Lets a case mix listed bytes with repeated runs such as Bytes(32, 'a'), which a single brace
// list cannot express.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// --- Registration -----------------------------------------------------------------------------

TEST(WsMessageCatalogueTest, TwentyParsersUnderTheirTypeCodes) {
    const std::shared_ptr<Handler> handler = test::MakeWebParsers();
    // The counts add up to 20. Types 0x30 and 0x52 each serve four classes, the other twelve types
    // one each.
    const std::map<uint32_t, size_t> expected = {{0x10, 1}, {0x11, 1}, {0x20, 1}, {0x21, 1}, {0x22, 1},
                                                 {0x30, 4}, {0x31, 1}, {0x32, 1}, {0x40, 1}, {0x51, 1},
                                                 {0x52, 4}, {0x60, 1}, {0x70, 1}, {0x80, 1}};
    std::set<std::type_index> classes;
    // Walks through all 256 type codes, not only the expected ones, so a parser registered under a
    // wrong or additional code fails with an expected count of 0.
    for (uint32_t key = 0; key <= 0xFF; ++key) {
        const auto parsers = handler->GetParsers(key);
        const auto it = expected.find(key);
        EXPECT_EQ(parsers.size(), it == expected.end() ? 0u : it->second) << key;
        for (const auto& parser : parsers) {
            EXPECT_EQ(parser->GetPgn(), key);
            classes.insert(std::type_index(parser->GetMessageType()));
        }
    }
    // The set drops repeats. Together with the counts above, 20 distinct classes mean that no
    // class is registered twice.
    EXPECT_EQ(classes.size(), 20u);
}

// Type 0x52 is told apart by the command; each command selects exactly one class.
TEST(WsMessageCatalogueTest, CommandSelectsTheDataItemClass) {
    const std::shared_ptr<Handler> handler = test::MakeWebParsers();
    const std::map<uint8_t, std::type_index> expected = {
        {0, typeid(NmeaDataItemsMatchTable)},
        {1, typeid(NmeaDataItemsStatsUpdate)},
        {2, typeid(NmeaDataItemsModifyMatchTable)},
        {3, typeid(NmeaListDeviceInfo)},
    };
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int cmd = 0; cmd <= 0xFF; ++cmd) {
        const WsRawMessage raw(0x52, static_cast<uint8_t>(cmd));
        const auto parser = handler->FindParser(raw);
        const auto it = expected.find(static_cast<uint8_t>(cmd));
        if (it == expected.end()) {
            // For a command that no class accepts the lookup gives null and does not throw, so
            // callers have to test the result.
            EXPECT_EQ(parser, nullptr) << cmd;
        } else {
            ASSERT_NE(parser, nullptr) << cmd;
            EXPECT_EQ(std::type_index(parser->GetMessageType()), it->second) << cmd;
        }
    }
}

TEST(WsMessageCatalogueTest, InformationAndOrientationTakeOnlyTheirCommand) {
    // The parsers are asked directly, without the registry. Two of the four accept any command, so
    // for command 1 or 6 three of them say yes, and CanParse alone does not single out one class
    // for type 0x30.
    for (int cmd = 0; cmd <= 0xFF; ++cmd) {
        const WsRawMessage raw(0x30, static_cast<uint8_t>(cmd));
        EXPECT_EQ(QelInfoMessageParser().CanParse(raw), cmd == 1);
        EXPECT_EQ(QelOrientationMessageParser().CanParse(raw), cmd == 6);
        EXPECT_TRUE(HeartbeatMessageParser().CanParse(raw));
        EXPECT_TRUE(SettingsUpdatedNotificationMessageParser().CanParse(raw));
    }
}

// --- Messages to the pages --------------------------------------------------------------------

struct CatalogueSentCase {
    const char* name;
    // A function and not a finished raw message, because the registry that does the building is
    // only created inside the test.
    std::function<std::unique_ptr<WsRawMessage>(const Handler&)> build;
    uint8_t type;
    uint8_t cmd;
    Bytes data;
};

// The message is captured by value: the cases outlive the temporary objects they are made from.
// Its static type decides which parser the registry uses, so every message class needs its own
// instantiation.
template <typename TMessage>
std::function<std::unique_ptr<WsRawMessage>(const Handler&)> Build(TMessage message) {
    return [message](const Handler& handler) { return handler.GetRawMessage(message); };
}

// Fills the fields of all layouts at once, whatever the command. Each case then shows which of
// them its command sends: 0x8B appears for commands 0 and 1 only, 1000 (0xE8, 0x03) for command 3
// only, and -2 with the second flag byte for command 5 only.
MfdStatus Status(uint8_t cmd) {
    MfdStatus status;
    status.messagecmd = cmd;
    status.channelId = 0x1234;
    status.statusFlags = 0x8B;
    status.dimmerValue = 1000;
    status.signalValue = -2;
    status.flagByte = 0x01;
    status.auxByte = 0x02;
    return status;
}

ChannelInfo Info() {
    ChannelInfo info;
    // The record kind turns into the command of the frame, 3 here, and is not part of the data.
    info.recordKind = 3;
    // Both numbers are wider than a byte on purpose: only the low bytes travel, so 0x1205 is sent
    // as 0x05 and 0x0109 as 0x09.
    info.arveloId = 0x1205;
    info.channelNumber = 0x0109;
    info.status = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    return info;
}

ChannelInfoDeviceGone Gone() {
    ChannelInfoDeviceGone gone;
    // Reduced to its low byte as well: 0x0142 goes out as 0x42.
    gone.arveloId = 0x0142;
    return gone;
}

// Unit and checksum are set for every command, yet only command 0 sends them. With command 5 the
// data stays empty, which shows that the fields are left out and do not just happen to be zero.
Heartbeat Beat(uint8_t cmd) {
    Heartbeat beat;
    beat.messagecmd = cmd;
    beat.providerUnit = 7;
    beat.configurationChecksum = 0x11223344;
    return beat;
}

// The values have different bytes to make the order visible: the version goes out as 4, 3, 2, 1
// and the serial number as 0xD0, 0xC0, 0xB0, 0xA0. The six bytes before them do not depend on this
// message, as the case with an empty QelInfo shows. Both frames are 20 bytes long.
QelInfo Facts() {
    QelInfo info;
    info.productVersion = 0x01020304;
    info.serialNumber = 0xA0B0C0D0;
    info.sourceAddress = 42;
    return info;
}

AlertManagement Alert(Bytes text, Bytes location) {
    AlertManagement alert;
    alert.messagecmd = AlertManagement::kCmdRequestAll;  // always sent as command 1
    alert.source = 17;
    // Handed over already combined and sent as it is; joining type and category is left to whoever
    // fills the message.
    alert.typeAndCategory = 0x12;
    alert.system = 3;
    alert.subSystem = 4;
    alert.alertId = 0x0506;
    alert.state = 2;
    // Not to be confused with the field enable: this one is written when an alert is sent, the
    // other is filled when a page's request is read.
    alert.enabled = 1;
    alert.alertText = std::move(text);
    alert.locationText = std::move(location);
    return alert;
}

NmeaDataItemsStatsUpdate Stats() {
    NmeaDataItemsStatsUpdate stats;
    stats.itemId = 0x0102;
    stats.format = 0x0304;
    stats.value = 0x05060708;
    // Sent as 0x80 between the item id and the format. The value follows low byte first as 8, 7,
    // 6, 5, and two zero bytes end the frame.
    stats.status = NmeaDataItemsStatsUpdate::kStatusStale;
    return stats;
}

std::shared_ptr<NMEADataItem> Item() {
    auto item = std::make_shared<NMEADataItem>();
    item->id = 0x0203;
    item->boundToDevice = true;
    item->stale = true;
    item->source = 35;
    // In the order identity, manufacturer, device instance, function, class, system instance,
    // industry group, arbitrary address. Packed, 0x12345 and 2046 << 21 give 0xFFC12345, sent as
    // 0x45, 0x23, 0xC1, 0xFF; then come 1 and 0x82, class 25 shifted left by one as 0x32, and 2 +
    // (4 << 4) + (1 << 7) = 0xC2.
    item->boundName = {0x12345, 2046, 1, 130, 25, 2, 4, 1};
    // Written as a count followed by the addresses: 2, 35, 36. An item without sources ends with
    // the count 0.
    item->sources = {35, 36};
    return item;
}

// The entry shares ownership of the item. An entry whose item is null cannot be sent; a test below
// covers that.
NmeaDataItemsModifyMatchTable MatchEntry(std::shared_ptr<NMEADataItem> item) {
    NmeaDataItemsModifyMatchTable entry;
    entry.item = std::move(item);
    return entry;
}

NmeaListDeviceInfo Device() {
    NmeaListDeviceInfo device;
    device.sourceAddress = 12;
    device.isoName = 0x0102030405060708;
    device.nmea2000Version = 2100;
    device.productCode = 0x0102;
    // Each of the four texts is filled with a letter of its own over its full 32 bytes, so two
    // swapped fields or a shortened one would change the expected frame.
    device.modelId.fill('a');
    device.softwareVersionCode.fill('b');
    device.modelVersion.fill('c');
    device.modelSerialCode.fill('d');
    device.certificationLevel = 2;
    device.loadEquivalency = 5;
    return device;
}

ClientControlCmdMessage Reload() {
    ClientControlCmdMessage reload;
    reload.messagecmd = ClientControlCmdMessage::kCmdReload;
    return reload;
}

class SentMessageTest : public ::testing::TestWithParam<CatalogueSentCase> {};

// Built through the registry, written as a frame and read back by the codec: the bytes of the layout
// arrive unchanged.
TEST_P(SentMessageTest, BuildsItsLayoutAndSurvivesTheFrame) {
    const CatalogueSentCase& c = GetParam();
    const std::shared_ptr<Handler> handler = test::MakeWebParsers();
    const std::unique_ptr<WsRawMessage> raw = c.build(*handler);
    // Stops the test here because the lines below dereference the pointer; a builder may return
    // null.
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->messagetype, c.type);
    EXPECT_EQ(raw->messagecmd, c.cmd);
    EXPECT_EQ(raw->data, c.data);
    EXPECT_TRUE(raw->extradata.is_null());
    // A built message names no receiving page; choosing one is left to the sender.
    EXPECT_EQ(raw->client, nullptr);

    const std::optional<std::string> text = raw->GetDataToSend();
    ASSERT_TRUE(text);
    WsRawMessage received;
    ASSERT_TRUE(received.JsonToBinary(*text));
    // Compares the complete message after the trip through the text, so a byte lost or changed by
    // the codec shows up even when the layout above was right.
    EXPECT_EQ(received, *raw);
}

// Taken from the running program and not written as a number, so the expected frames follow a new
// image version by themselves. The frame has one byte for each part.
const uint8_t kImageMajor = static_cast<uint8_t>(BaseImageVersion().major);
const uint8_t kImageMinor = static_cast<uint8_t>(BaseImageVersion().minor);

// Case names become test names, so they must be unique and made of letters, digits and
// underscores. Kinds 2 and 4 keep their command but send no data, while kind 9 is mapped to
// command 0. In the long alert text, 2 leading bytes and 298 characters make 300, of which one
// byte would keep just 44; the length is capped at 255 instead, leaving 253 characters. Texts of
// two bytes or fewer, such as {2, 1} or {9}, become 0, 1.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, SentMessageTest,
    ::testing::Values(
        CatalogueSentCase{"MfdStatusPulse", Build(Status(0)), 0x10, 0, {0x34, 0x12, 0x8B}},
        CatalogueSentCase{"MfdStatusMomentary", Build(Status(1)), 0x10, 1, {0x34, 0x12, 0x8B}},
        CatalogueSentCase{"MfdStatusDimmer", Build(Status(3)), 0x10, 3, {0x34, 0x12, 0x01, 0xE8, 0x03}},
        CatalogueSentCase{"MfdStatusSignalValue", Build(Status(5)), 0x10, 5, {0x34, 0x12, 0x01, 0x02, 0xFE, 0xFF, 0xFF, 0xFF}},
        CatalogueSentCase{"MfdStatusKind2", Build(Status(2)), 0x10, 2, {}},
        CatalogueSentCase{"MfdStatusKind4", Build(Status(4)), 0x10, 4, {}},
        CatalogueSentCase{"MfdStatusOfKind9", Build(Status(MfdStatus::CommandForKind(9))), 0x10, 0, {0x34, 0x12, 0x8B}},
        CatalogueSentCase{"ChannelInfo", Build(Info()), 0x20, 3, {0x05, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        CatalogueSentCase{"ChannelInfoDeviceGone", Build(Gone()), 0x22, 1, {0x42}},
        CatalogueSentCase{"HeartbeatOfProvider", Build(Beat(0)), 0x30, 0, {7, 0x44, 0x33, 0x22, 0x11}},
        CatalogueSentCase{"HeartbeatKeepAlive", Build(Beat(5)), 0x30, 5, {}},
        CatalogueSentCase{"QelInfo", Build(Facts()), 0x30, 1,
                 {1, 3, 1, 4, kImageMajor, kImageMinor, 4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0, 42, 0, 0, 0, 0, 0}},
        CatalogueSentCase{"QelInfoEmpty", Build(QelInfo()), 0x30, 1,
                 {1, 3, 1, 4, kImageMajor, kImageMinor, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        CatalogueSentCase{"SettingsUpdatedNotification", Build(SettingsUpdatedNotification()), 0x30, 4, {}},
        CatalogueSentCase{"AlertManagement", Build(Alert({5, 1, 'A', 'B', 'C'}, {4, 1, 'L', 'O'})), 0x51, 1,
                 {17, 0x12, 3, 4, 0x06, 0x05, 2, 1, 5, 1, 'A', 'B', 'C', 4, 1, 'L', 'O'}},
        // The length byte is the text's size; the encoding byte is always written as 1.
        CatalogueSentCase{"AlertManagementEncodingByte", Build(Alert({4, 0, 'X', 'Y'}, {})), 0x51, 1,
                 {17, 0x12, 3, 4, 0x06, 0x05, 2, 1, 4, 1, 'X', 'Y', 0, 1}},
        CatalogueSentCase{"AlertManagementShortTexts", Build(Alert({2, 1}, {9})), 0x51, 1,
                 {17, 0x12, 3, 4, 0x06, 0x05, 2, 1, 0, 1, 0, 1}},
        CatalogueSentCase{"AlertManagementLongText", Build(Alert(Concat({{44, 9}, Bytes(298, 'x')}), {})), 0x51, 1,
                 Concat({{17, 0x12, 3, 4, 0x06, 0x05, 2, 1, 255, 1}, Bytes(253, 'x'), {0, 1}})},
        CatalogueSentCase{"NmeaDataItemsStatsUpdate", Build(Stats()), 0x52, 1, {2, 1, 0x80, 4, 3, 8, 7, 6, 5, 0, 0}},
        CatalogueSentCase{"NmeaDataItemsModifyMatchTable", Build(MatchEntry(Item())), 0x52, 2,
                 {3, 2, 1, 0x80, 35, 0x45, 0x23, 0xC1, 0xFF, 1, 0x82, 0x32, 0xC2, 2, 35, 36}},
        CatalogueSentCase{"NmeaDataItemsModifyMatchTableFresh", Build(MatchEntry(std::make_shared<NMEADataItem>())), 0x52, 2,
                 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        CatalogueSentCase{"NmeaListDeviceInfo", Build(Device()), 0x52, 3,
                 Concat({{12, 8, 7, 6, 5, 4, 3, 2, 1, 0x34, 0x08, 0x02, 0x01}, Bytes(32, 'a'), Bytes(32, 'b'),
                         Bytes(32, 'c'), Bytes(32, 'd'), {2, 5}})},
        CatalogueSentCase{"ClientControlCmdReload", Build(Reload()), 0x70, 1, {}}),
    [](const ::testing::TestParamInfo<CatalogueSentCase>& info) { return std::string(info.param.name); });

TEST(WsMessageCatalogueTest, OrientationCarriesTheVersionsInTheExtraData) {
    const std::shared_ptr<Handler> handler = test::MakeWebParsers();
    const std::unique_ptr<WsRawMessage> raw = handler->GetRawMessage(QelOrientationMessage::FromProgramVersions());
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->messagetype, 0x30);
    EXPECT_EQ(raw->messagecmd, 6);
    // This message leaves the byte data empty and carries its content as named values in the extra
    // data, so size is 0 in the text below.
    EXPECT_TRUE(raw->data.empty());
    const std::string image = BaseImageVersion().ToString();
    // Compares the complete frame text, including the order of the keys with extradata at the end.
    // Type 48 is 0x30. The image version is inserted at run time, whereas the other versions are
    // fixed here and have to be changed together with the program's.
    EXPECT_EQ(raw->GetDataToSend(),
              R"({"data":[],"messagecmd":6,"messagetype":48,"size":0,"extradata":{"applicationSWVersion":"1.4.18",)"
              R"("baseImageVersion":")" +
                  image +
                  R"(","protocolVersion":"1.3.0","targetPlatformVersion":"2","targetPlatformVersionMax":"2.999.999",)"
                  R"("targetPlatformVersionMin":"0.0.0"}})");
}

// The NAME bytes of a match-table entry are the NAME's 64-bit value as the link layer computes it.
TEST(WsMessageCatalogueTest, MatchTableNameIsTheLinkLayerName) {
    const std::shared_ptr<NMEADataItem> item = Item();
    const std::unique_ptr<WsRawMessage> raw = NmeaDataItemsModifyMatchTableParser().GetRawMessage(MatchEntry(item));
    // Five bytes before the NAME, eight for the NAME, one for the count and two sources make 16.
    // The check comes first because the loop below indexes the data directly.
    ASSERT_EQ(raw->data.size(), 16u);
    uint64_t name = 0;
    for (size_t i = 0; i < 8; ++i) {
        // The NAME starts at byte 5, behind the two id bytes, the binding, the status and the
        // source, and is stored low byte first. The cast has to come before the shift: a uint8_t
        // would be promoted to int, which is too narrow for shifts up to 56.
        name |= static_cast<uint64_t>(raw->data[5 + i]) << (8 * i);
    }
    const NMEADataItem::DeviceName& n = item->boundName;
    EXPECT_EQ(name, qel::n2k::GetIsoNameValue(n.identityNumber, n.manufacturerCode, n.deviceInstance, n.deviceFunction,
                                         n.deviceClass, n.systemInstance, n.industryGroup, n.arbitraryAddressCapable));
}

TEST(WsMessageCatalogueTest, MatchTableEntryWithoutItemIsNotBuilt) {
    qel::test::LogCapture log;
    // A message created this way has no item. The parser answers with null and logs one error
    // instead of throwing, so a sender has to test the result.
    EXPECT_EQ(NmeaDataItemsModifyMatchTableParser().GetRawMessage(NmeaDataItemsModifyMatchTable()), nullptr);
    EXPECT_EQ(log.Count("", "ERROR"), 1u);
}

// --- Messages from the pages ------------------------------------------------------------------

struct CatalogueReceivedCase {
    const char* name;
    uint8_t type;
    uint8_t cmd;
    Bytes data;
    // Does the parsing itself, because only the case knows which message class to ask the registry
    // for.
    std::function<void(const Handler&, const WsRawMessage&)> check;
};

class ReceivedMessageTest : public ::testing::TestWithParam<CatalogueReceivedCase> {};

// A page's frame, through the codec and the registry's accepting parser, gives the typed message.
TEST_P(ReceivedMessageTest, ParsesThePageFrame) {
    const CatalogueReceivedCase& c = GetParam();
    const std::shared_ptr<Handler> handler = test::MakeWebParsers();
    const WsRawMessage raw = FromPage(c.type, c.cmd, c.data);
    // A frame that could not be decoded should fail here, before the check reports misleading
    // field values.
    ASSERT_EQ(raw.messagetype, c.type);
    c.check(*handler, raw);
}

// Returns a check that runs much later, inside the test, so it captures the expected values by
// copy. For a dimmer the value is in whole percent although the page sends tenths: 0xE8, 0x03 is
// 1000 and gives 100, while 15 tenths give 1.
std::function<void(const Handler&, const WsRawMessage&)> Control(uint8_t cmd, uint16_t channel, uint8_t state,
                                                                  uint8_t value) {
    return [=](const Handler& handler, const WsRawMessage& raw) {
        const std::unique_ptr<MfdControl> message = ParseAs<MfdControl>(handler, raw);
        // A failing ASSERT returns from the lambda only, which is enough to keep the lines below
        // from using a null pointer. It also requires that the lambda returns nothing.
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->messagecmd, cmd);
        EXPECT_EQ(message->channelId, channel);
        EXPECT_EQ(message->state, state);
        EXPECT_EQ(message->value, value);
    };
}

// Expects the two texts and the two flags that follow them. Parts missing at the end of the frame
// are expected as an empty value or as false.
std::function<void(const Handler&, const WsRawMessage&)> Write(std::string key, std::string value, bool override,
                                                                bool revert) {
    return [=](const Handler& handler, const WsRawMessage& raw) {
        const std::unique_ptr<SystemWrite> message = ParseAs<SystemWrite>(handler, raw);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->key, key);
        EXPECT_EQ(message->value, value);
        EXPECT_EQ(message->overrideFlag, override);
        EXPECT_EQ(message->revertFlag, revert);
    };
}

// Shared by commands with different content: acknowledging carries an id, enabling an id and a
// flag, and requesting all neither, so the fields not sent are expected as 0.
std::function<void(const Handler&, const WsRawMessage&)> AlertRequest(uint8_t cmd, uint16_t id, uint8_t enable) {
    return [=](const Handler& handler, const WsRawMessage& raw) {
        const std::unique_ptr<AlertManagement> message = ParseAs<AlertManagement>(handler, raw);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->messagecmd, cmd);
        EXPECT_EQ(message->alertId, id);
        EXPECT_EQ(message->enable, enable);
    };
}

// The ids are compared as a set, so neither their order nor a repetition in the frame matters.
std::function<void(const Handler&, const WsRawMessage&)> Subscription(uint8_t cmd,
                                                                       std::unordered_set<uint16_t> ids) {
    return [=](const Handler& handler, const WsRawMessage& raw) {
        const std::unique_ptr<SubscriptionRequest> message = ParseAs<SubscriptionRequest>(handler, raw);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->messagecmd, cmd);
        EXPECT_EQ(message->ids, ids);
    };
}

// For messages without content, where the command is all there is to check.
template <typename TMessage>
std::function<void(const Handler&, const WsRawMessage&)> Command(uint8_t cmd) {
    return [=](const Handler& handler, const WsRawMessage& raw) {
        const std::unique_ptr<TMessage> message = ParseAs<TMessage>(handler, raw);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->messagecmd, cmd);
    };
}

// Bytes past the layout are ignored, like the 0xAA of the second case. In a system write with an
// empty value, the 0 after the key's end already counts as the override flag: unit, 0, 0, 1 sets
// only revert, whereas k, 0, v, 0, 1 sets override. A subscription skips its first two bytes and
// reads ids in pairs, low byte first: 0, 0, 5, 0, 7 gives just 5, because the single 7 at the end
// is dropped. Alert requests have one byte before the id that is not checked.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, ReceivedMessageTest,
    ::testing::Values(
        CatalogueReceivedCase{"MfdControlDimmer", 0x11, 3, {0x34, 0x12, 2, 0xE8, 0x03}, Control(3, 0x1234, 2, 100)},
        CatalogueReceivedCase{"MfdControlTenthsRoundDown", 0x11, 3, {7, 0, 0, 0x0F, 0x00, 0xAA}, Control(3, 7, 0, 1)},
        CatalogueReceivedCase{"MfdControlPulse", 0x11, 0, {7, 0, 1, 0, 0}, Control(0, 7, 1, 0)},
        CatalogueReceivedCase{"ChannelCmd", 0x21, 1, {3, 7},
                     [](const Handler& handler, const WsRawMessage& raw) {
                         const std::unique_ptr<ChannelCmd> message = ParseAs<ChannelCmd>(handler, raw);
                         ASSERT_NE(message, nullptr);
                         EXPECT_EQ(message->messagecmd, 1);
                         EXPECT_EQ(message->unitNumber, 3);
                         EXPECT_EQ(message->channelNumber, 7);
                     }},
        CatalogueReceivedCase{"SystemRequest", 0x31, 1, {}, Command<SystemRequest>(1)},
        CatalogueReceivedCase{"SystemWriteWithFlags", 0x32, 0, {'u', 'n', 'i', 't', 0, 'm', 0, 1, 0}, Write("unit", "m", true, false)},
        CatalogueReceivedCase{"SystemWriteEmptyValueRevert", 0x32, 0, {'u', 'n', 'i', 't', 0, 0, 1}, Write("unit", "", false, true)},
        CatalogueReceivedCase{"SystemWriteKeyWithoutNul", 0x32, 0, {'u', 'n', 'i', 't'}, Write("unit", "", false, false)},
        CatalogueReceivedCase{"SystemWriteEmptyKeySkipsOneByte", 0x32, 0, {0, 'z', 'v', 0, 0, 1}, Write("", "v", false, true)},
        CatalogueReceivedCase{"SystemWriteValueWithoutNul", 0x32, 0, {'k', 0, 'v', 'a', 'l'}, Write("k", "val", false, false)},
        CatalogueReceivedCase{"SystemWriteOverrideLastByte", 0x32, 0, {'k', 0, 'v', 0, 1}, Write("k", "v", true, false)},
        CatalogueReceivedCase{"AlertAcknowledge", 0x51, 2, {9, 0x34, 0x12}, AlertRequest(2, 0x1234, 0)},
        CatalogueReceivedCase{"AlertEnable", 0x51, 4, {9, 5, 0, 1}, AlertRequest(4, 5, 1)},
        CatalogueReceivedCase{"AlertRequestAll", 0x51, 3, {}, AlertRequest(3, 0, 0)},
        CatalogueReceivedCase{"NmeaDataItemsModifyMatchTable", 0x52, 2, {3, 1, 1, 35},
                     [](const Handler& handler, const WsRawMessage& raw) {
                         const auto message = ParseAs<NmeaDataItemsModifyMatchTable>(handler, raw);
                         ASSERT_NE(message, nullptr);
                         EXPECT_EQ(message->messagecmd, 2);
                         ASSERT_NE(message->item, nullptr);
                         EXPECT_EQ(message->item->id, 0x0103);
                         EXPECT_TRUE(message->item->boundToDevice);
                         // When read, the source follows the binding directly, at byte 3. In the
                         // frame sent to the pages a status byte stands in between and moves the
                         // source to byte 4, so the two directions need separate layouts.
                         EXPECT_EQ(message->item->source, 35);
                     }},
        CatalogueReceivedCase{"SubscriptionOne", 0x60, 0, {0, 0, 5, 0, 7}, Subscription(0, {5})},
        CatalogueReceivedCase{"SubscriptionEachOnce", 0x60, 1, {9, 9, 5, 0, 0x34, 0x12, 5, 0}, Subscription(1, {5, 0x1234})},
        CatalogueReceivedCase{"SubscriptionTwoBytes", 0x60, 0, {5, 0}, Subscription(0, {})},
        CatalogueReceivedCase{"SubscriptionEmpty", 0x60, 2, {}, Subscription(2, {})},
        CatalogueReceivedCase{"ClientControlCmd", 0x70, 1, {}, Command<ClientControlCmdMessage>(1)},
        CatalogueReceivedCase{"Acknowledgement", 0x80, 0, {},
                     [](const Handler& handler, const WsRawMessage& raw) {
                         EXPECT_NE(ParseAs<Acknowledgement>(handler, raw), nullptr);
                     }}),
    [](const ::testing::TestParamInfo<CatalogueReceivedCase>& info) { return std::string(info.param.name); });

// A dimmer level is 0 to 1000 tenths of a percent: one above is refused rather than cut to a byte
// (1001 to 65535 would reach the module as anything from 0 to 255 %); other kinds carry no level.
TEST(MfdControlLevelTest, ADimmerLevelAboveHundredPercentIsRefused) {
    const std::shared_ptr<Handler> handler = test::MakeWebParsers();
    struct Case {
        uint8_t cmd;
        uint16_t tenths;
        bool refused;
    };
    // 2560 tenths are 256 percent, which would become 0 in a byte, so the limit has to be tested
    // before the value is narrowed. The last two cases send numbers just as large with commands 0
    // and 1, where they must pass.
    for (const Case& c : {Case{3, 1000, false}, Case{3, 1001, true}, Case{3, 2560, true}, Case{3, 65535, true},
                          Case{0, 65535, false}, Case{1, 2560, false}}) {
        WsRawMessage raw(0x11, c.cmd);
        raw.data = {7, 0, 1, static_cast<uint8_t>(c.tenths & 0xFF), static_cast<uint8_t>(c.tenths >> 8)};
        const auto parser = handler->FindParser(raw);
        ASSERT_NE(parser, nullptr);
        if (c.refused) {
            EXPECT_THROW(test::ParseWithAnyParser(*parser, raw), base::BadRawMessageException) << c.tenths;
        } else {
            EXPECT_TRUE(test::ParseWithAnyParser(*parser, raw)) << int(c.cmd) << ' ' << c.tenths;
        }
    }
}

// --- Short frames -----------------------------------------------------------------------------

struct ShortCase {
    const char* name;
    uint8_t type;
    uint8_t cmd;
    size_t minimum;  // 0: any length is read
    // The dimmer case needs a smaller value: 0x41 in both level bytes would be 0x4141, or 16705
    // tenths, and the frame would be refused for its level and not its length. With 0x01 the level
    // is 257 and passes.
    uint8_t fill = 0x41;
};

class ShortFrameTest : public ::testing::TestWithParam<ShortCase> {};

TEST_P(ShortFrameTest, ThrowsBelowItsLayout) {
    const ShortCase& c = GetParam();
    const std::shared_ptr<Handler> handler = test::MakeWebParsers();
    // Runs from an empty frame to two bytes beyond the minimum, so the exact border is tested from
    // both sides and longer frames are shown to be accepted.
    for (size_t size = 0; size <= c.minimum + 2; ++size) {
        WsRawMessage raw(c.type, c.cmd);
        raw.data.assign(size, c.fill);
        // Asks the vector to give up spare capacity, so that a parser reading past the end would
        // leave the allocated memory, where a memory checker can notice it.
        raw.data.shrink_to_fit();
        const auto parser = handler->FindParser(raw);
        // The length plays no part in choosing the parser: one is found even for an empty frame,
        // and the refusal comes from the parsing itself.
        ASSERT_NE(parser, nullptr);
        if (size < c.minimum) {
            EXPECT_THROW(test::ParseWithAnyParser(*parser, raw), base::BadRawMessageException) << size;
        } else {
            EXPECT_TRUE(test::ParseWithAnyParser(*parser, raw)) << size;
        }
    }
}

// Enabling an alert needs one byte more than acknowledging it, because the flag follows the id. A
// system write needs two bytes but no terminator, as the fill value contains none. A subscription
// has no minimum, since a frame without ids is a valid empty set.
INSTANTIATE_TEST_SUITE_P(Catalogue, ShortFrameTest,
                         ::testing::Values(ShortCase{"MfdControlPulse", 0x11, 0, 5},
                                           ShortCase{"MfdControlDimmer", 0x11, 3, 5, 0x01},
                                           ShortCase{"ChannelCmd", 0x21, 1, 2},
                                           ShortCase{"SystemWrite", 0x32, 0, 2},
                                           ShortCase{"AlertAcknowledge", 0x51, 2, 3},
                                           ShortCase{"AlertEnableDisable", 0x51, 4, 4},
                                           ShortCase{"NmeaDataItemsModifyMatchTable", 0x52, 2, 4},
                                           ShortCase{"AlertRequestAll", 0x51, 3, 0},
                                           ShortCase{"SystemRequest", 0x31, 1, 0},
                                           ShortCase{"SubscriptionRequest", 0x60, 0, 0},
                                           ShortCase{"ClientControlCmd", 0x70, 1, 0},
                                           ShortCase{"Acknowledgement", 0x80, 0, 0}),
                         [](const ::testing::TestParamInfo<ShortCase>& info) { return std::string(info.param.name); });

// --- Directions a message never travels -------------------------------------------------------

struct OneWayCase {
    const char* name;
    uint8_t type;
    uint8_t cmd;
    bool parses;  // GetMessage exists
    bool builds;  // GetRawMessage exists
};

class OneWayTest : public ::testing::TestWithParam<OneWayCase> {};

TEST_P(OneWayTest, MissingDirectionThrowsNamingIt) {
    const OneWayCase& c = GetParam();
    const std::shared_ptr<Handler> handler = test::MakeWebParsers();
    WsRawMessage raw(c.type, c.cmd);
    // Eight bytes are more than the longest minimum in the table above, which is five, so a frame
    // that is too short cannot be the reason for an exception here.
    raw.data.assign(8, 1);
    const auto parser = handler->FindParser(raw);
    ASSERT_NE(parser, nullptr);

    if (c.parses) {
        EXPECT_TRUE(test::ParseWithAnyParser(*parser, raw));
    } else {
        try {
            test::ParseWithAnyParser(*parser, raw);
            // Reached only if the call returns, which would mean that the direction exists after
            // all.
            ADD_FAILURE() << "GetMessage did not throw";
        } catch (const base::MessageParsingNotImplementedException& e) {
            // Both directions throw the same exception type, so the text is what tells them apart.
            // EXPECT_THROW would not give access to it, hence the try block.
            EXPECT_NE(std::string(e.what()).find("function GetMessage"), std::string::npos) << e.what();
        }
    }
    if (c.builds) {
        // Checks only that nothing is thrown. The result may still be null, as it is for a
        // match-table entry without an item.
        EXPECT_NO_THROW(test::BuildDefaultWithAnyParser(*parser));
    } else {
        try {
            test::BuildDefaultWithAnyParser(*parser);
            ADD_FAILURE() << "GetRawMessage did not throw";
        } catch (const base::MessageParsingNotImplementedException& e) {
            EXPECT_NE(std::string(e.what()).find("function GetRawMessage"), std::string::npos) << e.what();
        }
    }
}

// Three classes work in both directions and two, SyncCmd and NmeaDataItemsMatchTable, in neither.
// For type 0x52 the command picks the class, so each of its four rows uses a different one. Type
// 0x30 is left to the test below, because several of its parsers accept the same command and the
// lookup used here would not reach each class.
INSTANTIATE_TEST_SUITE_P(Catalogue, OneWayTest,
                         ::testing::Values(OneWayCase{"MfdStatus", 0x10, 0, false, true},
                                           OneWayCase{"MfdControl", 0x11, 0, true, false},
                                           OneWayCase{"ChannelInfo", 0x20, 0, false, true},
                                           OneWayCase{"ChannelCmd", 0x21, 0, true, false},
                                           OneWayCase{"ChannelInfoDeviceGone", 0x22, 1, false, true},
                                           OneWayCase{"SystemRequest", 0x31, 1, true, false},
                                           OneWayCase{"SystemWrite", 0x32, 0, true, false},
                                           OneWayCase{"SyncCmd", 0x40, 0, false, false},
                                           OneWayCase{"AlertManagement", 0x51, 2, true, true},
                                           OneWayCase{"NmeaDataItemsMatchTable", 0x52, 0, false, false},
                                           OneWayCase{"NmeaDataItemsStatsUpdate", 0x52, 1, false, true},
                                           OneWayCase{"NmeaDataItemsModifyMatchTable", 0x52, 2, true, true},
                                           OneWayCase{"NmeaListDeviceInfo", 0x52, 3, false, true},
                                           OneWayCase{"SubscriptionRequest", 0x60, 0, true, false},
                                           OneWayCase{"ClientControlCmd", 0x70, 1, true, true},
                                           OneWayCase{"Acknowledgement", 0x80, 0, true, false}),
                         [](const ::testing::TestParamInfo<OneWayCase>& info) { return std::string(info.param.name); });

// Type 0x30 has four classes; each is found among them for sending and none is ever read.
TEST(WsMessageCatalogueTest, TypeThirtyIsSendOnly) {
    const std::shared_ptr<Handler> handler = test::MakeWebParsers();
    for (const auto& parser : handler->GetParsers(0x30)) {
        // Each parser is called directly, without the lookup, so all four are reached with the
        // same raw message whether or not they would accept command 1.
        EXPECT_THROW(test::ParseWithAnyParser(*parser, WsRawMessage(0x30, 1)),
                     base::MessageParsingNotImplementedException);
        EXPECT_NO_THROW(test::BuildDefaultWithAnyParser(*parser));
    }
}

}  // namespace
}  // namespace qel::core::ws
