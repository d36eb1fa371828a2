// The web commands: what the daemon does with each frame a page sends, dispatched through the real
// web parser and command registries as the server dispatches it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/gateway/messages.h"
#include "base/product_info.h"
#include "core/gateway/iqel_core_api_adapter.h"
#include "core/production_data.h"
#include "core/service_provider.h"
#include "core/ws/ws_commands.h"
#include "support/fake_communicator.h"
#include "support/fake_core_api_adapter.h"
#include "support/fake_system_time.h"
#include "support/log_capture.h"
#include "unit/ws/ws_side_fakes.h"

namespace qel::core::ws::test {
namespace {

namespace msg = base::gateway::messages;

// Surrounds the command registry with fake collaborators that the fixture members own. A test
// makes a collaborator "gone" by resetting its member, which works only while the registered
// commands hold no owning pointer to it. Outcomes are then read from the fakes and from the
// captured log.
class WsCommandsTest : public ::testing::Test {
protected:
    // The in-class initialisers below have already run when this body starts, so the collaborators
    // exist. Serial number and product version consist of four different bytes each, which makes a
    // wrong byte order visible in the unit information reply.
    WsCommandsTest() {
        productionData->serialNumber = 0x01020304;
        productionData->productVersion = 0x0A0B0C0D;
        communicator->SetSourceAddress(0x21);
        Register(commands);
        // The order of the two connections matters: the tests expect request id "1" from `page`
        // and "2" from `otherPage`.
        page = websocket->Connect();
        otherPage = websocket->Connect();
    }

    // The bundle is local and ends with this call, so it leaves no lasting owner behind and a
    // later reset of a fixture member can really end that object's life.
    void Register(const std::shared_ptr<WsCommandHandler>& handler) {
        WsCommandCollaborators collaborators;
        collaborators.websocket = websocket;
        collaborators.communicator = communicator;
        collaborators.serviceProvider = serviceProvider;
        collaborators.settings = settings;
        collaborators.ioStatusService = ioStatus;
        collaborators.dataItemCollection = dataItems;
        collaborators.productionData = productionData;
        collaborators.coreAdapter = adapter;
        collaborators.clock = clock;
        RegisterWebCommands(*handler, collaborators);
    }

    // A frame from `from` (the first page when null) through the command registry.
    void Dispatch(uint8_t type, uint8_t cmd, const Bytes& data, std::shared_ptr<Subscriber> from = nullptr) {
        WsRawMessage raw = FromPage(type, cmd, data);
        // The sender is identified by its connection alone; a command finds the subscriber by
        // looking up this socket.
        raw.client = (from ? from : page)->socket;
        commands->HandleMessage(raw);
    }

    // A frame from a connection that is not (or no longer) a subscriber.
    void DispatchFromStranger(uint8_t type, uint8_t cmd, const Bytes& data) {
        WsRawMessage raw = FromPage(type, cmd, data);
        // This connection did not come from `websocket->Connect()`, so looking it up yields no
        // subscriber even though the frame itself is well formed.
        raw.client = std::make_shared<FakeConnection>(99);
        commands->HandleMessage(raw);
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    qel::test::LogCapture log;
    std::shared_ptr<WsParsingHandler> parsers = MakeWebParsers();
    // Takes `parsers` in its initialiser and therefore has to be declared after it.
    std::shared_ptr<WsCommandHandler> commands = std::make_shared<WsCommandHandler>(parsers);
    std::shared_ptr<PagesWebsocket> websocket = std::make_shared<PagesWebsocket>();
    std::shared_ptr<qel::test::FakeCoreApiAdapter> adapter =
        std::make_shared<qel::test::FakeCoreApiAdapter>(core::gateway::kWebsocketAdapterId);
    std::shared_ptr<qel::test::FakeCommunicator> communicator = std::make_shared<qel::test::FakeCommunicator>();
    std::shared_ptr<qel::test::FakeSystemTime> clock = std::make_shared<qel::test::FakeSystemTime>();
    // The two empty weak pointers mean that the provider can reach neither the fake bus nor the
    // fake adapter. It shares `clock`, which must be declared above it, so the times in its device
    // records can be compared with `clock->Now()`.
    std::shared_ptr<ServiceProvider> serviceProvider =
        std::make_shared<ServiceProvider>(std::weak_ptr<ICommunicator>(),
                                          std::weak_ptr<core::gateway::IQelCoreApiAdapter>(), clock);
    std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
    std::shared_ptr<FakeIoStatusService> ioStatus = std::make_shared<FakeIoStatusService>();
    std::shared_ptr<FakeDataItemCollection> dataItems = std::make_shared<FakeDataItemCollection>();
    base::ProductInfo productInfo;
    // The paths name files that do not exist, so the serial number and version seen by the tests
    // are the ones assigned in the constructor. `productInfo` is passed in here and has to be
    // declared earlier.
    std::shared_ptr<ProductionData> productionData =
        std::make_shared<ProductionData>(productInfo, "/nonexistent/serialNumber.json", "/nonexistent/unit.id",
                                         "/nonexistent/product.ini");
    std::shared_ptr<Subscriber> page;
    std::shared_ptr<Subscriber> otherPage;
};

// ---- MfdControl (0x11) ----

TEST_F(WsCommandsTest, ChannelOperationBecomesOneControlEntryTaggedWithThePagesClientId) {
    struct Case {
        const char* name;
        uint8_t cmd;
        Bytes data;
        // Filled in the order kind, channel id, state, dimmer level.
        msg::MfdControlEntry expected;
    };
    // Channel 0x0107, state 1, 100.0 % (1000 tenths).
    const Bytes frame = {0x07, 0x01, 1, 0xE8, 0x03};
    // A frame holds the channel id (low byte first), the state and the level in tenths of a
    // percent (low byte first). For the dimmer, 0xCB 0x01 is 459 tenths, and 459 / 10 is cut to
    // 45. Pulse and momentary keep the state and leave the level at 0; the dimmer does the
    // reverse, so the state 1 in `frame` is expected back as 0. Command 2 still posts an entry,
    // although nothing of its frame is carried over.
    const std::vector<Case> cases = {
        {"pulse", 0, frame, {0, 0x0107, 1, 0}},
        {"momentary", 1, frame, {1, 0x0107, 1, 0}},
        {"dimmer: percent from tenths, state 0", 3, frame, {3, 0x0107, 0, 100}},
        {"dimmer 45.9 %", 3, {0x07, 0x01, 0, 0xCB, 0x01}, {3, 0x0107, 0, 45}},
        {"another command: all zero", 2, frame, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Without this the messages of earlier cases would still be there and the size check below
        // would fail from the second case on.
        adapter->posted.clear();
        // Sent by the second page, so that the id "2" proves the sender's own id is used and not
        // that of the first connection.
        Dispatch(MfdControl::kType, c.cmd, c.data, otherPage);
        const auto posted = adapter->PostedOf<msg::MfdControlMessage>();
        ASSERT_EQ(posted.size(), 1u) << c.name;
        EXPECT_EQ(posted[0]->requestId, "2") << c.name;
        EXPECT_FALSE(posted[0]->releaseAll) << c.name;
        // Has to stop the test on failure, because the next line takes a reference to the first
        // entry.
        ASSERT_EQ(posted[0]->entries.size(), 1u) << c.name;
        const msg::MfdControlEntry& entry = posted[0]->entries[0];
        EXPECT_EQ(entry.kind, c.expected.kind) << c.name;
        EXPECT_EQ(entry.channelId, c.expected.channelId) << c.name;
        EXPECT_EQ(entry.state, c.expected.state) << c.name;
        EXPECT_EQ(entry.dimmerLevel, c.expected.dimmerLevel) << c.name;
    }
}

// The two frames fail for different reasons. The first has all five bytes but no subscriber behind
// it; the second comes from a known page but lacks the high byte of the level, and is reported as
// a command error.
TEST_F(WsCommandsTest, ChannelOperationFromAStrangerOrAShortFramePostsNothing) {
    DispatchFromStranger(MfdControl::kType, 0, {1, 0, 1, 0, 0});
    EXPECT_TRUE(adapter->posted.empty());

    Dispatch(MfdControl::kType, 0, {1, 0, 1, 0});
    EXPECT_TRUE(adapter->posted.empty());
    EXPECT_TRUE(log.Contains("Error executing command", "ERROR"));
}

// ---- ChannelCmd (0x21): fuse reset ----

TEST_F(WsCommandsTest, FuseResetSendsTheDisplayBridgeFrameByteForByte) {
    // The two data bytes are the unit and the channel. They reappear unchanged as 3, 7 near the
    // end of the expected payload and in the trace line.
    Dispatch(ChannelCmd::kType, ChannelCmd::kCmdFuseReset, {3, 7});

    ASSERT_EQ(communicator->Sent().size(), 1u);
    const n2k::CanRawMessage& frame = *communicator->Sent()[0];
    EXPECT_EQ(frame.pgn, 126720u);
    EXPECT_EQ(frame.sourceAddress, 0);
    EXPECT_EQ(frame.destinationAddress, 255);
    EXPECT_EQ(frame.transferMethod, 3u);
    EXPECT_EQ(frame.priority, 0u);
    // Manufacturer code in bits 0-10, reserved bits 11-12 set, industry group 4 (marine) on top.
    const uint16_t word = static_cast<uint16_t>((QEL_NMEA_MANUFACTURER_CODE & 0x7FF) | 0x3 << 11 | 4 << 13);
    // The word goes out low byte first. Its fixed bits alone give 0x1800 | 0x8000 = 0x9800, so the
    // second byte is 0x98 combined with the top three bits of the manufacturer code. The three
    // bytes 0x80, 0x1A, 0x06 are 0x061A80 = 400000, also low byte first.
    const Bytes expected = {static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8), 0xFF, 0xFF,
                            0x80, 0x1A, 0x06,  // 400000
                            0xF0, 0xFF, 0, 9, 1, 5, 3, 7, 0x30, 2};
    EXPECT_EQ(frame.data, expected);
    EXPECT_TRUE(log.Contains("User wants to reset fuse on Unit Nr, ChannelNo:3:7", "TRACE"));
}

// Commands 0 and 2 lie on either side of the reset command and carry a whole frame, so the command
// number alone stops them, before the trace line is written. The last frame has the right command
// but no channel byte.
TEST_F(WsCommandsTest, FuseResetOnlyForCommandOneAndWholeFrames) {
    Dispatch(ChannelCmd::kType, 0, {3, 7});
    Dispatch(ChannelCmd::kType, 2, {3, 7});
    EXPECT_TRUE(communicator->Sent().empty());
    // Must be checked before the short frame is dispatched, so that it speaks for the two wrong
    // commands alone.
    EXPECT_FALSE(log.Contains("User wants to reset fuse"));

    Dispatch(ChannelCmd::kType, ChannelCmd::kCmdFuseReset, {3});
    EXPECT_TRUE(communicator->Sent().empty());
    EXPECT_TRUE(log.Contains("Error executing command", "ERROR"));
}

// The request is traced before the bus is looked up, so the trace line appears even with no
// communicator. A missing bus ends the command quietly and does not count as an error.
TEST_F(WsCommandsTest, FuseResetWithTheBusGoneSendsNothing) {
    communicator.reset();
    Dispatch(ChannelCmd::kType, ChannelCmd::kCmdFuseReset, {3, 7});
    EXPECT_TRUE(log.Contains("User wants to reset fuse on Unit Nr, ChannelNo:3:7", "TRACE"));
    EXPECT_FALSE(log.Contains("Error executing command"));
}

// ---- SystemRequest (0x31) ----

// The answer goes to the asking page only; a connection that is no longer a page gets none.
TEST_F(WsCommandsTest, UnitInformationAnswersTheAskingPageOnly) {
    // The stranger asks first, so the single reply counted below can only belong to `otherPage`.
    DispatchFromStranger(SystemRequest::kType, SystemRequest::kCmdQelInfo, {});
    EXPECT_TRUE(websocket->sent.empty());
    Dispatch(SystemRequest::kType, SystemRequest::kCmdQelInfo, {}, otherPage);

    ASSERT_EQ(websocket->sent.size(), 1u);
    const auto& sent = websocket->sent[0];
    EXPECT_EQ(sent.target, otherPage);
    EXPECT_EQ(sent.raw.messagetype, QelInfo::kType);
    EXPECT_EQ(sent.raw.messagecmd, QelInfo::kCmd);
    // The 20 bytes are 6 for the version pairs, 4 for the product version, 4 for the serial
    // number, 1 for the bus address and 5 zeros. The check must stop the test, since the
    // comparison below starts at offset 6. Both numbers are sent low byte first: 0x0A0B0C0D
    // becomes 0D 0C 0B 0A.
    ASSERT_EQ(sent.raw.data.size(), 20u);
    // After the three version pairs: product version, serial number, own bus address, zeros.
    EXPECT_EQ(Bytes(sent.raw.data.begin() + 6, sent.raw.data.end()),
              (Bytes{0x0D, 0x0C, 0x0B, 0x0A, 0x04, 0x03, 0x02, 0x01, 0x21, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(log.Contains("SystemRequestCmd: 1", "TRACE"));
}

// A page still gets a reply of full length when the sources are gone. The 14 bytes compared are
// the 20 of the reply less the 6 version bytes, which are left out of this check.
TEST_F(WsCommandsTest, UnitInformationLeavesGoneCollaboratorsAtZero) {
    productionData.reset();
    communicator.reset();
    Dispatch(SystemRequest::kType, SystemRequest::kCmdQelInfo, {});

    ASSERT_EQ(websocket->sent.size(), 1u);
    EXPECT_EQ(Bytes(websocket->sent[0].raw.data.begin() + 6, websocket->sent[0].raw.data.end()), Bytes(14, 0));
}

// An unhandled command leaves two trace lines, one with its number and one calling it unknown, and
// is not answered.
TEST_F(WsCommandsTest, OtherSystemRequestsAreOnlyLogged) {
    Dispatch(SystemRequest::kType, 2, {});
    EXPECT_TRUE(websocket->sent.empty());
    EXPECT_TRUE(log.Contains("SystemRequestCmd: 2", "TRACE"));
    EXPECT_TRUE(log.Contains("Unknown system request cmd", "TRACE"));
}

// ---- SystemWrite (0x32) ----

Bytes SettingFrame(const std::string& key, const std::string& value, uint8_t overrideByte, uint8_t revertByte) {
    // Builds key, zero byte, value, zero byte, an optional override byte and the revert byte.
    // "Depth" with "ft" gives 5 + 1 + 2 + 1 + 1 + 1 = 11 bytes; "Depth" with an empty value gives
    // 5 + 1 + 1 + 1 = 8.
    Bytes data(key.begin(), key.end());
    data.push_back(0);
    data.insert(data.end(), value.begin(), value.end());
    data.push_back(0);
    // The override byte exists only next to a value, so `overrideByte` has no effect when `value`
    // is empty. Writing it anyway would shift the revert byte by one position.
    if (!value.empty()) {
        data.push_back(overrideByte);
    }
    data.push_back(revertByte);
    return data;
}

// The two writes differ in their override byte, 0 and 1, and only the `override` flag may follow
// it; `external` and `force` stay false in both.
TEST_F(WsCommandsTest, SettingWriteIsNeverExternalAndCarriesThePagesOverrideFlag) {
    Dispatch(SystemWrite::kType, 0, SettingFrame("Depth", "ft", 0, 0));
    Dispatch(SystemWrite::kType, 0, SettingFrame("Language", "de-DE", 1, 0));

    ASSERT_EQ(settings->writes.size(), 2u);
    EXPECT_EQ(settings->writes[0].key, "Depth");
    EXPECT_EQ(settings->writes[0].value, "ft");
    EXPECT_FALSE(settings->writes[0].external);
    EXPECT_FALSE(settings->writes[0].override);
    EXPECT_FALSE(settings->writes[0].force);
    EXPECT_EQ(settings->writes[1].key, "Language");
    EXPECT_EQ(settings->writes[1].value, "de-DE");
    EXPECT_FALSE(settings->writes[1].external);
    EXPECT_TRUE(settings->writes[1].override);
    EXPECT_FALSE(settings->writes[1].force);
    EXPECT_TRUE(settings->reverts.empty());
}

// An empty value together with revert byte 1 selects the revert path. The key is handed to the
// revert call and no write of an empty value takes place.
TEST_F(WsCommandsTest, SettingRevertGoesBackToTheExternalValueOnly) {
    Dispatch(SystemWrite::kType, 0, SettingFrame("Depth", "", 0, 1));
    EXPECT_EQ(settings->reverts, (std::vector<std::string>{"Depth"}));
    EXPECT_TRUE(settings->writes.empty());
}

// The failure leaves two error lines: one naming the key and the reason, and the general one for a
// failed command. The exception does not reach the caller of the dispatch, or this test would
// abort.
TEST_F(WsCommandsTest, FailedRevertIsLoggedWithItsReasonAndDropped) {
    settings->revertThrows = true;
    Dispatch(SystemWrite::kType, 0, SettingFrame("Depth", "", 0, 1));
    EXPECT_TRUE(log.Contains("Writing setting Depth failed: external settings unreadable", "ERROR"));
    EXPECT_TRUE(log.Contains("Error executing command", "ERROR"));
}

TEST_F(WsCommandsTest, SettingWriteWithoutStoreOrWholeFrameDoesNothing) {
    // A single character without its terminating zero is no complete key, so parsing fails before
    // the store is used.
    Dispatch(SystemWrite::kType, 0, {'D'});
    EXPECT_TRUE(log.Contains("Error executing command", "ERROR"));
    EXPECT_TRUE(settings->writes.empty());

    settings.reset();
    Dispatch(SystemWrite::kType, 0, SettingFrame("Depth", "ft", 0, 0));
    // Still the one error from the short frame above: a whole frame that finds no store is dropped
    // without a log line.
    EXPECT_EQ(log.Count("Error executing command"), 1u);
}

// ---- AlertManagement (0x51) ----

TEST_F(WsCommandsTest, AlertOrdersBecomeGatewayMessagesWithoutRequestId) {
    // Alert ids sit in bytes 1 and 2, low byte first, so 0x34, 0x12 is alert 0x1234. Six orders
    // are sent but four messages are expected.
    Dispatch(AlertManagement::kType, AlertManagement::kCmdAcknowledge, {0, 0x34, 0x12});
    Dispatch(AlertManagement::kType, AlertManagement::kCmdRequestAll, {});
    // The flag byte is reduced to 0 or 1: the 7 here is expected as `enableValue` 1, the 0 in the
    // next order as 0.
    Dispatch(AlertManagement::kType, AlertManagement::kCmdEnableDisable, {0, 0x05, 0x00, 7});
    Dispatch(AlertManagement::kType, AlertManagement::kCmdEnableDisable, {0, 0x06, 0x00, 0});
    // Neither the status command nor the unknown command 9 may post anything; the count of four
    // below covers both.
    Dispatch(AlertManagement::kType, AlertManagement::kCmdAlertStatus, {0, 1, 0});
    Dispatch(AlertManagement::kType, 9, {0, 1, 0, 1});

    ASSERT_EQ(adapter->posted.size(), 4u);
    for (const auto& posted : adapter->posted) {
        // Unlike channel operations, alert orders do not carry the id of the page that sent them.
        EXPECT_TRUE(posted->requestId.empty());
    }
    // Messages are posted in the order of the dispatches, which is why a fixed index can be tied
    // to one order. The cast gives null for any other message type, so it checks the type as well.
    const auto acknowledge = std::dynamic_pointer_cast<msg::AlertAcknowledgeMessage>(adapter->posted[0]);
    ASSERT_NE(acknowledge, nullptr);
    EXPECT_EQ(acknowledge->alertId, 0x1234);
    EXPECT_NE(std::dynamic_pointer_cast<msg::AlertsRequestMessage>(adapter->posted[1]), nullptr);
    const auto enable = std::dynamic_pointer_cast<msg::AlertEnableDisableMessage>(adapter->posted[2]);
    ASSERT_NE(enable, nullptr);
    EXPECT_EQ(enable->alertId, 5);
    EXPECT_EQ(enable->enableValue, 1);
    const auto disable = std::dynamic_pointer_cast<msg::AlertEnableDisableMessage>(adapter->posted[3]);
    ASSERT_NE(disable, nullptr);
    EXPECT_EQ(disable->alertId, 6);
    EXPECT_EQ(disable->enableValue, 0);
}

// Each frame is one byte short: an acknowledgement needs three bytes, an enable or disable order
// four. Each leaves its own error line.
TEST_F(WsCommandsTest, ShortAlertOrderPostsNothing) {
    Dispatch(AlertManagement::kType, AlertManagement::kCmdAcknowledge, {0, 0x34});
    Dispatch(AlertManagement::kType, AlertManagement::kCmdEnableDisable, {0, 0x34, 0});
    EXPECT_TRUE(adapter->posted.empty());
    EXPECT_EQ(log.Count("Error executing command"), 2u);
}

// ---- NmeaDataItemsModifyMatchTable (0x52, command 2) ----

class MatchTableTest : public WsCommandsTest {
protected:
    // Prepares one data item and one known device at address 0x30. The name fields get different
    // values so that a mixed-up copy shows. Source 254 is the starting value that the "nothing
    // changed" test looks for.
    MatchTableTest() {
        item->id = 0x0203;
        item->source = 254;
        dataItems->items.push_back(item);
        // Has to be a reference: the fields below are written into the provider's own record, and
        // a copy would leave that record at its defaults.
        NmeaDevice& device = serviceProvider->GetOrCreateDevice(0x30);
        device.uniqueNumber = 0x1ABCDE;
        device.manufacturerCode = 0x123;
        device.deviceInstance = 1;
        device.deviceFunction = 2;
        device.deviceClass = 3;
        device.systemInstance = 4;
        device.industryGroup = 5;
        device.arbitraryAddressCapable = 1;
    }

    // The same object is in the fake collection, so a change made by a command can be read here
    // directly.
    std::shared_ptr<NMEADataItem> item = std::make_shared<NMEADataItem>();
};

TEST_F(MatchTableTest, ChoosingADeviceBindsTheItemToItsName) {
    // The frame is the item id (low byte first), a select flag and the device address. 0x03, 0x02
    // is item 0x0203 = 515 and 0x30 is 48, which gives the trace text 515:1:48.
    Dispatch(0x52, 2, {0x03, 0x02, 1, 0x30});

    EXPECT_TRUE(item->boundToDevice);
    EXPECT_EQ(item->source, 0x30);
    NMEADataItem::DeviceName expected;
    expected.identityNumber = 0x1ABCDE;
    expected.manufacturerCode = 0x123;
    expected.deviceInstance = 1;
    expected.deviceFunction = 2;
    expected.deviceClass = 3;
    expected.systemInstance = 4;
    expected.industryGroup = 5;
    expected.arbitraryAddressCapable = 1;
    EXPECT_EQ(item->boundName, expected);
    EXPECT_TRUE(log.Contains("N2K Source SelectRecv;515:1:48", "TRACE"));
}

TEST_F(MatchTableTest, ChoosingAnUnknownDeviceCreatesItsRecordAndBindsAZeroName) {
    // A leftover value, so that the zero name expected below proves that the name was overwritten
    // rather than left untouched.
    item->boundName.identityNumber = 77;
    Dispatch(0x52, 2, {0x03, 0x02, 1, 0x41});

    EXPECT_TRUE(item->boundToDevice);
    EXPECT_EQ(item->source, 0x41);
    EXPECT_EQ(item->boundName, NMEADataItem::DeviceName{});
    ASSERT_EQ(serviceProvider->GetDevices().count(0x41), 1u);
    EXPECT_EQ(serviceProvider->GetDevices().at(0x41).address, 0x41);
    EXPECT_EQ(serviceProvider->GetDevices().at(0x41).lastSeen, clock->Now());
}

// With flag 0 the address in the frame is ignored. The source stays 0x30 although the frame names
// 0x41, and no device record is created for 0x41.
TEST_F(MatchTableTest, DeselectingOnlyClearsTheBinding) {
    item->boundToDevice = true;
    item->source = 0x30;
    Dispatch(0x52, 2, {0x03, 0x02, 0, 0x41});

    EXPECT_FALSE(item->boundToDevice);
    EXPECT_EQ(item->source, 0x30);
    EXPECT_EQ(serviceProvider->GetDevices().count(0x41), 0u);
}

// Looking up a device can create its record, so the item has to be found first; otherwise frames
// for unknown items would add entries to the device map. The second frame names an existing item,
// but the collection is gone.
TEST_F(MatchTableTest, UnknownItemChangesNothingAlsoInTheDeviceMap) {
    const size_t devices = serviceProvider->GetDevices().size();
    Dispatch(0x52, 2, {0x09, 0x09, 1, 0x41});
    dataItems.reset();
    Dispatch(0x52, 2, {0x03, 0x02, 1, 0x41});

    EXPECT_FALSE(item->boundToDevice);
    EXPECT_EQ(item->source, 254);
    EXPECT_EQ(serviceProvider->GetDevices().size(), devices);
}

// ---- SubscriptionRequest (0x60) ----

Bytes Ids(const std::vector<uint16_t>& ids) {
    Bytes data = {0, 0};  // the first two bytes are not read
    // Each id is written low byte first, for example 300 = 0x012C as 0x2C, 0x01.
    for (uint16_t id : ids) {
        data.push_back(static_cast<uint8_t>(id & 0xFF));
        data.push_back(static_cast<uint8_t>(id >> 8));
    }
    return data;
}

TEST_F(WsCommandsTest, ChannelSubscriptionReplacesTheSetAndAsksTheCoreForTheirStatus) {
    page->mfdChannelIds = {1, 2};
    Dispatch(SubscriptionRequest::kType, SubscriptionRequest::kCmdChannels, Ids({300, 3, 0x0102}));

    EXPECT_EQ(page->mfdChannelIds, (std::unordered_set<uint16_t>{300, 3, 0x0102}));
    EXPECT_TRUE(otherPage->mfdChannelIds.empty());
    const auto requests = adapter->PostedOf<msg::MfdStatusUpdateRequest>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]->requestId, "1");
    // The ids are expected in ascending order (3, 258, 300), neither in the order sent nor in that
    // of the unordered set, so the request is predictable.
    EXPECT_EQ(requests[0]->channelIds, (std::vector<uint16_t>{3, 0x0102, 300}));
    EXPECT_EQ(websocket->dataItemInfoCount, 0);
    EXPECT_TRUE(log.Contains("Subscription type 0", "DEBUG"));
}

// A frame without any data, even without the two leading bytes, is valid. It is how a page drops
// its channels, and the core still gets a request with an empty list.
TEST_F(WsCommandsTest, EmptyChannelSubscriptionEmptiesTheSetAndStillAsks) {
    page->mfdChannelIds = {1, 2};
    Dispatch(SubscriptionRequest::kType, SubscriptionRequest::kCmdChannels, {});

    EXPECT_TRUE(page->mfdChannelIds.empty());
    const auto requests = adapter->PostedOf<msg::MfdStatusUpdateRequest>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0]->channelIds.empty());
}

// Data items are served by the web server itself: the tables are sent once and no request goes to
// the core, the reverse of a channel subscription.
TEST_F(WsCommandsTest, DataItemSubscriptionReplacesTheSetAndHasTheTablesSent) {
    page->nmeaDataItemIds = {9};
    Dispatch(SubscriptionRequest::kType, SubscriptionRequest::kCmdDataItems, Ids({4, 5}));

    EXPECT_EQ(page->nmeaDataItemIds, (std::unordered_set<uint16_t>{4, 5}));
    EXPECT_EQ(websocket->dataItemInfoCount, 1);
    EXPECT_TRUE(adapter->posted.empty());
}

TEST_F(WsCommandsTest, FlagSubscriptionsSetTheirFlagAndHaveTheTablesSent) {
    // This frame carries an id on purpose; the checks at the end show that flag subscriptions
    // leave both id sets alone. The table count goes up by one with each of the three.
    Dispatch(SubscriptionRequest::kType, SubscriptionRequest::kCmdChannelInfo, Ids({1}));
    EXPECT_TRUE(page->channelInfoSubscribed);
    EXPECT_EQ(ioStatus->asked, (std::vector<std::shared_ptr<Subscriber>>{page}));
    EXPECT_EQ(websocket->dataItemInfoCount, 1);

    Dispatch(SubscriptionRequest::kType, SubscriptionRequest::kCmdThird, {});
    EXPECT_TRUE(page->thirdSubscribed);
    EXPECT_EQ(websocket->dataItemInfoCount, 2);

    Dispatch(SubscriptionRequest::kType, SubscriptionRequest::kCmdFourth, {});
    EXPECT_TRUE(page->fourthSubscribed);
    EXPECT_EQ(websocket->dataItemInfoCount, 3);

    EXPECT_TRUE(page->mfdChannelIds.empty());
    EXPECT_TRUE(page->nmeaDataItemIds.empty());
    EXPECT_FALSE(otherPage->channelInfoSubscribed || otherPage->thirdSubscribed || otherPage->fourthSubscribed);
}

// A missing status service skips just that step; the flag is set and the tables are sent as usual.
TEST_F(WsCommandsTest, ChannelInfoSubscriptionWithoutTheStatusServiceStillSendsTheTables) {
    ioStatus.reset();
    Dispatch(SubscriptionRequest::kType, SubscriptionRequest::kCmdChannelInfo, {});
    EXPECT_TRUE(page->channelInfoSubscribed);
    EXPECT_EQ(websocket->dataItemInfoCount, 1);
}

TEST_F(WsCommandsTest, UnknownSubscriptionTypeOrStrangerChangesNothing) {
    Dispatch(SubscriptionRequest::kType, 5, Ids({1}));
    EXPECT_TRUE(log.Contains("Subscription type 5", "DEBUG"));
    DispatchFromStranger(SubscriptionRequest::kType, SubscriptionRequest::kCmdChannels, Ids({1}));

    EXPECT_TRUE(adapter->posted.empty());
    EXPECT_EQ(websocket->dataItemInfoCount, 0);
    EXPECT_TRUE(page->mfdChannelIds.empty());
    // The stranger used type 0, so the absent line shows that the sender is looked up before the
    // subscription type is logged.
    EXPECT_FALSE(log.Contains("Subscription type 0"));
}

// ---- Acknowledgement (0x80) ----

TEST_F(WsCommandsTest, AcknowledgementRefreshesTheSendersTimeOnlyForCommandZero) {
    // The clock is moved after this value is taken; without the seven seconds a refreshed time
    // would equal the old one and the test could not tell them apart.
    const auto connected = page->lastAck;
    clock->Advance(std::chrono::seconds(7));
    Dispatch(Acknowledgement::kType, 1, {});
    EXPECT_EQ(page->lastAck, connected);

    Dispatch(Acknowledgement::kType, Acknowledgement::kCmdKeepAlive, {});
    EXPECT_EQ(page->lastAck, clock->Now());
    EXPECT_EQ(otherPage->lastAck, connected);
    EXPECT_TRUE(log.Contains("Received ack from active subscriber. ", "DEBUG"));

    DispatchFromStranger(Acknowledgement::kType, 0, {});
    // The stranger's acknowledgement must add no second line to the one left by the page.
    EXPECT_EQ(log.Count("Received ack from active subscriber."), 1u);
}

// ---- the rest, and the server gone ----

TEST_F(WsCommandsTest, MessagesThePagesReceiveAreDroppedWhenSentBack) {
    // The error count runs on through the test: three types give one error each, and the fourth,
    // sent below, is dropped without adding to it.
    Dispatch(MfdStatus::kType, 0, {1, 0, 1});
    Dispatch(ChannelInfo::kType, 0, {1, 2});
    Dispatch(SyncCmd::kType, 0, {});
    EXPECT_EQ(log.Count("Error executing command", "ERROR"), 3u);

    Dispatch(ClientControlCmdMessage::kType, 1, {});
    EXPECT_EQ(log.Count("Error executing command"), 3u);
    EXPECT_TRUE(websocket->sent.empty());
    EXPECT_TRUE(adapter->posted.empty());
}

// These three commands look up the sender through the server, so with it gone they must end
// without effect and without an error. The frames are complete, so a length error cannot hide a
// failure here.
TEST_F(WsCommandsTest, CommandsThatFindThePageSkipAGoneServer) {
    const auto connection = page->socket;
    const auto subscriber = page;
    websocket.reset();
    WsRawMessage raw = FromPage(MfdControl::kType, 0, {1, 0, 1, 0, 0});
    raw.client = connection;
    commands->HandleMessage(raw);
    // `FromPage` returns a new message, so the connection has to be set again after each
    // assignment.
    raw = FromPage(SubscriptionRequest::kType, 0, Ids({1}));
    raw.client = connection;
    commands->HandleMessage(raw);
    raw = FromPage(Acknowledgement::kType, 0, {});
    raw.client = connection;
    commands->HandleMessage(raw);

    EXPECT_TRUE(adapter->posted.empty());
    EXPECT_TRUE(subscriber->mfdChannelIds.empty());
    EXPECT_FALSE(log.Contains("Error executing command"));
}

}  // namespace
}  // namespace qel::core::ws::test
