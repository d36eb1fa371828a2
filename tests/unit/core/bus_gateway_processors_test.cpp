// The bus side of the core gateway: what each core message accepted by the bus adapter becomes on
// the bus, frame by frame, built through the catalogue's real parsers: unit-id changes, bootloader
// requests, net-list transfer steps, alert acknowledgements, enables and requests (paced where
// they should be).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/gateway/messages.h"
#include "base/gateway/type_name.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/gateway/processors/alert_cmd_processor.h"
#include "core/n2k/gateway/processors/alert_request_processor.h"
#include "core/n2k/gateway/processors/bootloader_information_request_processor.h"
#include "core/n2k/gateway/processors/net_list_configuration_processor.h"
#include "core/n2k/gateway/processors/set_unit_id_processor.h"
#include "core/n2k/gateway/qel_core_n2k_adapter.h"
#include "core/n2k/n2k_catalogue.h"
#include "n2k/core/paced_queue.h"
#include "support/fake_communicator.h"
#include "support/fake_system_time.h"
#include "support/log_capture.h"
#include "support/proprietary_frames.h"

namespace qel::test {
namespace {

namespace msg = base::gateway::messages;
using base::gateway::TypeNameOf;
using core::n2k::CanRawMessage;
using namespace std::chrono_literals;

// The paced queue's group that holds the waiting alert text requests; the tests use it to ask for
// the number still waiting.
constexpr uint32_t kAlertTextGroup = 0;

// The fields of a group-function request for `pgn` as the builder writes them, before the pairs.
Bytes RequestHead(uint32_t pgn, uint8_t pairs) {
    // Function code 0 marks a request. The PGN follows low byte first: 126985 is 0x01F009 and
    // becomes 09 F0 01. Then come six bytes of 0xFF and the number of field pairs, eleven bytes in
    // all; the caller appends the pairs themselves.
    return {0, static_cast<uint8_t>(pgn & 0xFF), static_cast<uint8_t>((pgn >> 8) & 0xFF),
            static_cast<uint8_t>(pgn >> 16), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, pairs};
}

class BusGatewayProcessorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The parsers build the frames, so they are registered before anything is sent. Bus and
        // paced queue are then introduced to each other: the queue needs the bus to send on, and
        // the bus needs the queue for requests that have to wait.
        core::n2k::RegisterN2kParsers(*parsers);
        bus->SetParsingHandler(parsers);
        pacedQueue->Init(bus);
        bus->SetPacedQueue(pacedQueue);
        adapter->Init(bus);
    }

    // Returns the fake's live list and not a copy, so a kept reference also shows frames sent
    // later.
    const std::vector<std::unique_ptr<CanRawMessage>>& Sent() const { return bus->Sent(); }

    // The one frame sent since the last clear.
    const CanRawMessage& Only() const {
        EXPECT_EQ(bus->Sent().size(), 1U);
        // Static, so that the returned reference stays valid after the call. With a real frame the
        // reference points into the bus's own list and must not be used after ClearSent.
        static const CanRawMessage none;
        return bus->Sent().empty() ? none : *bus->Sent().front();
    }

    std::shared_ptr<core::ICommunicator::ParsingHandler> parsers =
        std::make_shared<core::ICommunicator::ParsingHandler>();
    // Only the paced queue is driven by this clock. Declared first because the queue's initializer
    // takes it.
    std::shared_ptr<FakeSystemTime> clock = std::make_shared<FakeSystemTime>();
    std::shared_ptr<core::PacedQueue> pacedQueue = std::make_shared<core::PacedQueue>(clock);
    std::shared_ptr<FakeCommunicator> bus = std::make_shared<FakeCommunicator>();
    std::shared_ptr<core::n2k::gateway::QelCoreN2kAdapter> adapter =
        std::make_shared<core::n2k::gateway::QelCoreN2kAdapter>(std::weak_ptr<core::gateway::IQelCoreGateway>());
};

// ---- the adapter ----

TEST_F(BusGatewayProcessorsTest, AdapterTakesTheBusBoundTypesUnderItsId) {
    EXPECT_EQ(adapter->GetAdapterId(), core::gateway::kN2kAdapterId);
    const base::gateway::TypeNameSet expected{
        TypeNameOf<msg::MfdControlMessage>(),       TypeNameOf<msg::RequestN2kSync>(),
        TypeNameOf<msg::AlertBusAcknowledgeMessage>(), TypeNameOf<msg::AlertBusEnableDisableMessage>(),
        TypeNameOf<msg::AlertBusRequestMessage>(),  TypeNameOf<msg::AlertBusTextRequestMessage>(),
        TypeNameOf<msg::RequestBootloaderInformation>(), TypeNameOf<msg::NetListSetup>(),
        TypeNameOf<msg::NetListSignalData>(),       TypeNameOf<msg::NetListPropertiesData>(),
        TypeNameOf<msg::NetListComplete>(),         TypeNameOf<msg::SetUnitId>()};
    // Sets are compared whole, so a type added to the adapter fails here just as a missing one
    // does, until the list above is brought in line.
    EXPECT_EQ(adapter->GetMessageTypes(), expected);

    LogCapture log;
    adapter->Receive(std::make_shared<msg::RequestBootloaderInformation>());
    EXPECT_EQ(log.Count("Message received NMEA2000 Observer", "DEBUG"), 1U);
    EXPECT_FALSE(log.Contains("No message processor found!"));
    // One frame on the bus shows that the message reached its processor, beyond merely being
    // accepted.
    EXPECT_EQ(Sent().size(), 1U);
}

// ---- unit id and bootloader information ----

TEST_F(BusGatewayProcessorsTest, SetUnitIdSendsTheModuleConfigurationToEveryNode) {
    struct Case {
        uint32_t productCode;
        uint32_t unitId;
        Bytes tail;
    };
    // The tail is the low byte of the product code, the serial number low byte first, three fixed
    // bytes and the low byte of the unit id. Product code 0x1234 leaves 0x34, serial number
    // 0x01020304 becomes 04 03 02 01, and unit id 300, which is 0x12C, leaves 0x2C or 44.
    const std::vector<Case> cases{
        {0x1234, 7, {0x34, 0x04, 0x03, 0x02, 0x01, 0x01, 0x03, 0x01, 0x07}},
        {0x99, 300, {0x99, 0x04, 0x03, 0x02, 0x01, 0x01, 0x03, 0x01, 44}},  // cut to the low 8 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unitId);
        bus->ClearSent();
        // A new capture for each case, so that the count of one below holds for this case alone.
        LogCapture log;
        auto setUnitId = std::make_shared<msg::SetUnitId>();
        setUnitId->unit.set_serialnumber(0x01020304);
        setUnitId->unit.set_productcode(c.productCode);
        setUnitId->unit.set_unitid(c.unitId);
        adapter->Receive(setUnitId);

        const CanRawMessage& frame = Only();
        EXPECT_EQ(frame.pgn, core::n2k::kProprietaryPgn);
        EXPECT_EQ(frame.destinationAddress, 0xFF);
        EXPECT_EQ(frame.transferMethod, CanRawMessage::kFastPacket);
        EXPECT_EQ(frame.priority, 7U);
        EXPECT_EQ(frame.data, Concat(BuiltHeaderBytes(100400, 2, 0xF0, 0xFF), c.tail));
        // The log gives the serial number in decimal, 0x01020304 being 16909060, and the unit id
        // uncut: it says 300 where the frame carries 44.
        EXPECT_EQ(log.Count("User change id on 16909060 new id is: " + std::to_string(c.unitId), "DEBUG"), 1U);
    }
}

TEST_F(BusGatewayProcessorsTest, BootloaderRequestGoesToTheAddressItNames) {
    // The braces with uint8_t keep the list's element type at uint8_t; plain 12 and 0xFF would
    // make it a list of int.
    for (const uint8_t address : {uint8_t{12}, uint8_t{0xFF}}) {
        SCOPED_TRACE(static_cast<int>(address));
        auto request = std::make_shared<msg::RequestBootloaderInformation>();
        request->address = address;
        adapter->Receive(request);

        const CanRawMessage& frame = Only();
        EXPECT_EQ(frame.destinationAddress, address);
        EXPECT_EQ(frame.priority, 7U);
        // The last 0xFF is payload and not the address: it stays the same when the request names
        // address 12.
        EXPECT_EQ(frame.data, Concat(BuiltHeaderBytes(200100, 176, 0xF0, 0xFF), {0xFF}));
        // Only() expects a single frame, so the list is emptied before the next address is tried.
        bus->ClearSent();
    }
}

// ---- net-list transfer ----

struct NetListCase {
    const char* name;
    // A function and not a finished message, so each message is built when its turn comes in the
    // loop.
    std::function<std::shared_ptr<msg::IQelCoreMessage>()> make;
    uint8_t subId;
    Bytes payload;
    // The INFO line that belongs to this step alone; the DEBUG line common to the four steps is
    // checked in the loop.
    const char* line;
    uint8_t destination;  // the builder sends the complete message to the global address
};

TEST_F(BusGatewayProcessorsTest, NetListStepsGoToTheMasterWithTheDaemonsUnitBytes) {
    // Three hundred values, so the count needs two bytes. The bytes run from 0 to 255 and start
    // again, ending at 43.
    Bytes components;
    for (int i = 0; i < 300; ++i) {
        components.push_back(static_cast<uint8_t>(i));
    }
    const std::vector<NetListCase> cases{
        {"setup carries its reserved bytes",
         [] {
             auto m = std::make_shared<msg::NetListSetup>();
             auto& p = m->netListSetup;
             p.set_destination(0x1C);
             // The 3 and 4 set as arvsa and arvda do not reach the frame: the header is expected
             // with 0x0F and 0xFF in the two places after the sub id, whatever the message says.
             p.set_arvsa(3);
             p.set_arvda(4);
             // The setup step passes its reserved bytes on; the properties and complete steps
             // below write 0 in their place.
             p.set_reserved1(0xA1);
             p.set_reserved2(0xA2);
             p.set_totalnumberofsignalspacketsbyte1(0x0102);  // low 8 bits only
             p.set_totalnumberofsignalspacketsbyte2(2);
             p.set_totalnumberofpropertiesbyte1(3);
             p.set_totalnumberofpropertiesbyte2(4);
             p.set_transferdirection(1);
             p.set_crc32checksumtotaltransferbyte1(0x8A);
             p.set_crc32checksumtotaltransferbyte2(0x89);
             p.set_crc32checksumtotaltransferbyte3(0xAA);
             p.set_crc32checksumtotaltransferbyte4(0xB6);
             return m;
         },
         1,
         {0xA1, 0xA2, 0x02, 2, 3, 4, 1, 0x8A, 0x89, 0xAA, 0xB6},
         "N2K NetListSetup message",
         0x1C},
        {"signal data carries every component's low byte",
         [&components] {
             auto m = std::make_shared<msg::NetListSignalData>();
             auto& p = m->netListSignalData;
             p.set_destination(0x11C);  // low 8 bits: 0x1C
             p.set_arvsa(3);
             p.set_sequencenumberbyte1(5);
             p.set_sequencenumberbyte2(0);
             // 0x2C and 1 are the low and high byte of 0x012C, the 300 components added below.
             p.set_totalnumberofentriesbyte1(0x2C);
             p.set_totalnumberofentriesbyte2(1);
             p.set_recordcomponentidbyte1(9);
             p.set_recordcomponentidbyte2(8);
             p.set_recordcomponentidbyte3(7);
             p.set_recordcomponentidbyte4(6);
             for (size_t i = 0; i < components.size(); ++i) {
                 // The extra 0x100 makes each value too wide for a byte, so the case fails unless
                 // the builder cuts to the low 8 bits. Entry 5 is set as 0x105 and has to arrive
                 // as 5.
                 p.add_components(static_cast<uint32_t>(i) | 0x100);
             }
             return m;
         },
         2,
         Concat({5, 0, 0x2C, 1, 9, 8, 7, 6}, components),
         "Net list signal from supervisor",
         0x1C},
        {"properties data leaves the reserved byte 0",
         [] {
             auto m = std::make_shared<msg::NetListPropertiesData>();
             auto& p = m->netListPropertiesData;
             p.set_destination(0x1C);
             // The value 0x55 must not show up: the ninth payload byte, right after the record
             // number, is expected to be 0.
             p.set_reserved(0x55);
             p.set_datatransferpackagenumberbyte1(1);
             p.set_datatransferpackagenumberbyte2(2);
             p.set_totalofentriesinthisdatatransferbyte1(3);
             p.set_totalofentriesinthisdatatransferbyte2(4);
             // Must match the two values added below. In the payload this count comes after the
             // reserved byte, although it is set before the record number here.
             p.set_numberofpropertiestofollow(2);
             p.set_netlistrecordnumberbyte1(0x11);
             p.set_netlistrecordnumberbyte2(0x12);
             p.set_netlistrecordnumberbyte3(0x13);
             p.set_netlistrecordnumberbyte4(0x14);
             p.set_componentpropertyidbyte1(0x21);
             p.set_componentpropertyidbyte2(0x22);
             p.set_componentpropertyidbyte3(0x23);
             p.set_componentpropertyidbyte4(0x24);
             p.add_componentpropertyvalues(0xFE);
             // Cut to its low byte, so 0x1FF arrives as 0xFF.
             p.add_componentpropertyvalues(0x1FF);
             return m;
         },
         3,
         {1, 2, 3, 4, 0x11, 0x12, 0x13, 0x14, 0, 2, 0x21, 0x22, 0x23, 0x24, 0xFE, 0xFF},
         "N2k - Net list properties",
         0x1C},
        {"complete leaves both reserved bytes 0",
         [] {
             auto m = std::make_shared<msg::NetListComplete>();
             auto& p = m->netListComplete;
             // Has no effect on this step: the message names 0x1C, yet the frame is expected at
             // 0xFF.
             p.set_destination(0x1C);
             // Values other than 0 are chosen so that a builder copying the reserved bytes would
             // be caught.
             p.set_reservedbyte1(0x77);
             p.set_reservedbyte2(0x78);
             p.set_totalnumberofdatatransferpackagesbyte1(0x10);
             p.set_totalnumberofdatatransferpackagesbyte2(0x01);
             p.set_totalnumberofpropertiespackagesbyte1(0);
             p.set_totalnumberofpropertiespackagesbyte2(0);
             p.set_transferdirection(0);
             p.set_crcchecksumoftotaltransfersbyte1(0x8A);
             p.set_crcchecksumoftotaltransfersbyte2(0x89);
             p.set_crcchecksumoftotaltransfersbyte3(0xAA);
             p.set_crcchecksumoftotaltransfersbyte4(0xB6);
             return m;
         },
         17,
         {0, 0, 0x10, 0x01, 0, 0, 0, 0x8A, 0x89, 0xAA, 0xB6},
         "N2K - Net list complete",
         0xFF},
    };

    for (const NetListCase& c : cases) {
        SCOPED_TRACE(c.name);
        bus->ClearSent();
        LogCapture log;
        adapter->Receive(c.make());

        const CanRawMessage& frame = Only();
        EXPECT_EQ(frame.pgn, core::n2k::kProprietaryPgn);
        EXPECT_EQ(frame.destinationAddress, c.destination);
        EXPECT_EQ(frame.transferMethod, CanRawMessage::kFastPacket);
        EXPECT_EQ(frame.priority, 7U);
        // The net-list header has 0x0F where the unit-id and bootloader messages have 0xF0.
        EXPECT_EQ(frame.data, Concat(BuiltHeaderBytes(200000, c.subId, 0x0F, 0xFF), c.payload));
        EXPECT_EQ(log.Count("N2K - message in configuration", "DEBUG"), 1U);
        EXPECT_EQ(log.Count(c.line, "INFO"), 1U);
    }
}

// ---- alerts ----

TEST_F(BusGatewayProcessorsTest, AcknowledgementBecomesAnAlertResponseWithTheSourcesName) {
    LogCapture log;
    auto acknowledge = std::make_shared<msg::AlertBusAcknowledgeMessage>();
    acknowledge->alertId = 0x0201;
    acknowledge->alertType = 2;
    acknowledge->alertCategory = 1;
    acknowledge->alertSystem = 0x33;
    acknowledge->alertSubSystem = 0x44;
    // Eight different bytes, so a wrong byte order would show. The frame has them low byte first,
    // from 0x11 to 0x88.
    acknowledge->dataSourceNetworkName = 0x8877665544332211ULL;
    acknowledge->dataSourceInstance = 5;
    acknowledge->dataSourceIndexSource = 6;
    acknowledge->alertOccurrenceNumber = 7;
    // Neither this state nor the destination address below reaches the frame: no byte is 9, and
    // the response goes to 0xFF and not to 0x42.
    acknowledge->alertState = 9;
    acknowledge->destinationAddress = 0x42;
    bus->SetIsoName(0xA1B2C3D4E5F60718ULL);  // the node's own NAME answers
    adapter->Receive(acknowledge);

    const CanRawMessage& frame = Only();
    EXPECT_EQ(frame.pgn, 126984U);
    EXPECT_EQ(frame.destinationAddress, 0xFF);
    EXPECT_EQ(frame.transferMethod, CanRawMessage::kFastPacket);
    EXPECT_EQ(frame.priority, 2U);
    // The first byte packs category 1 into the upper half and type 2 into the lower, giving 0x12.
    // System and subsystem follow, then alert id 0x0201 as 01 02, the source's name, instance 5,
    // index 6 and occurrence 7. The node's own NAME comes next, again low byte first, and a
    // closing 0.
    EXPECT_EQ(frame.data, (Bytes{0x12, 0x33, 0x44, 0x01, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 5, 6,
                                 7, 0x18, 0x07, 0xF6, 0xE5, 0xD4, 0xC3, 0xB2, 0xA1, 0}));
    EXPECT_EQ(log.Count("Acknowleding alert 513", "TRACE"), 1U);
}

TEST_F(BusGatewayProcessorsTest, EnableOrDisableCommandsTheAlertConfigurationAtItsSource) {
    LogCapture log;
    auto enable = std::make_shared<msg::AlertBusEnableDisableMessage>();
    enable->alertId = 0x0304;
    enable->alertControl = 1;
    enable->destinationAddress = 0x42;
    adapter->Receive(enable);

    const CanRawMessage& frame = Only();
    EXPECT_EQ(frame.pgn, 126208U);
    // Unlike the acknowledgement, this command goes to the one address that the message names.
    EXPECT_EQ(frame.destinationAddress, 0x42);
    // Function code 1 is a command. PGN 126986 is 0x01F00A and becomes 0A F0 01. After 0xFF come
    // two pairs: field 5 with alert id 0x0304 as 04 03, and field 10 with the control value 1. In
    // decimal the id is 772, as the log line has it.
    EXPECT_EQ(frame.data, (Bytes{1, 0x0A, 0xF0, 0x01, 0xFF, 2, 5, 0x04, 0x03, 10, 1}));
    EXPECT_EQ(log.Count("Enable/disable alert 772", "TRACE"), 1U);
}

TEST_F(BusGatewayProcessorsTest, AlertTextRequestsArePacedAndANewerOneForTheSameAlertReplacesTheWaitingOne) {
    LogCapture log;
    // Alert 7 comes twice on purpose: three requests have to leave two entries waiting.
    for (const uint16_t id : {7, 7, 9}) {
        auto request = std::make_shared<msg::AlertBusTextRequestMessage>();
        request->alertId = id;
        adapter->Receive(request);
    }
    EXPECT_TRUE(Sent().empty()) << "nothing goes before its turn";
    EXPECT_EQ(pacedQueue->GetQueueSize(kAlertTextGroup), 2U);
    // Two lines for alert 7 though one entry waits, because the log line is written for each
    // request, also for one that takes the place of another.
    EXPECT_EQ(log.Count("--NMEA ALERT--> Queue request alert text for7", "TRACE"), 2U);

    for (const uint16_t id : {7, 9}) {
        SCOPED_TRACE(id);
        bus->ClearSent();
        // Time passing sends nothing by itself; SendDueMessages has to be called after the clock
        // has moved. With each step of 100 ms exactly one frame leaves, which Only() checks, and
        // alert 7 goes before alert 9.
        clock->Advance(100ms);
        pacedQueue->SendDueMessages();
        const CanRawMessage& frame = Only();
        EXPECT_EQ(frame.pgn, 126208U);
        EXPECT_EQ(frame.destinationAddress, 0xFF);
        // A single pair: field 5, then the alert id low byte first. Both ids fit one byte, so the
        // high byte is 0.
        EXPECT_EQ(frame.data, Concat(RequestHead(126985, 1), {5, static_cast<uint8_t>(id), 0}));
    }
    EXPECT_EQ(pacedQueue->GetQueueSize(kAlertTextGroup), 0U);
}

TEST_F(BusGatewayProcessorsTest, RequestForEveryAlertDropsWaitingTextRequestsAndAsksAtOnce) {
    auto text = std::make_shared<msg::AlertBusTextRequestMessage>();
    text->alertId = 7;
    adapter->Receive(text);
    // Makes sure that something is waiting; otherwise the empty queue further down would prove
    // nothing.
    ASSERT_EQ(pacedQueue->GetQueueSize(kAlertTextGroup), 1U);

    LogCapture log;
    adapter->Receive(std::make_shared<msg::AlertBusRequestMessage>());

    EXPECT_EQ(pacedQueue->GetQueueSize(kAlertTextGroup), 0U);
    // The clock has not moved since the request, so these two frames went out without passing
    // through the paced queue.
    ASSERT_EQ(Sent().size(), 2U);
    // A pair count of 0 means that the request names no field to filter by. The order is fixed:
    // 126986 first, then 126983.
    EXPECT_EQ(Sent()[0]->data, RequestHead(126986, 0));
    EXPECT_EQ(Sent()[1]->data, RequestHead(126983, 0));
    for (const auto& frame : Sent()) {
        EXPECT_EQ(frame->pgn, 126208U);
        EXPECT_EQ(frame->destinationAddress, 0xFF);
    }
    EXPECT_EQ(log.Count("--NMEA ALERT--> Queue request all alerts!", "TRACE"), 1U);

    // One second is ten times the step that releases a text request in the test before, so one
    // left in the queue would have gone out by now.
    clock->Advance(1s);
    pacedQueue->SendDueMessages();
    EXPECT_EQ(Sent().size(), 2U) << "the dropped text request never leaves";
}

// ---- messages a processor does not take, and a bus interface that is gone ----

TEST(BusGatewayProcessorsSingleTest, ProcessorsIgnoreOrLogMessagesOfOtherTypes) {
    namespace p = core::n2k::gateway::processors;
    auto bus = std::make_shared<FakeCommunicator>();
    auto parsers = std::make_shared<core::ICommunicator::ParsingHandler>();
    core::n2k::RegisterN2kParsers(*parsers);
    bus->SetParsingHandler(parsers);
    // A type that none of these processors handles. Execute is called directly because the
    // adapter, which chooses the processor by type, would not bring them together.
    const auto other = std::make_shared<msg::ResetCache>();

    LogCapture log;
    p::SetUnitIdProcessor(bus).Execute(other);
    p::AlertCmdProcessor(bus).Execute(other);
    p::NetListConfigurationProcessor(bus).Execute(other);
    // The whole log is compared, so the unit-id and alert command processors must stay silent. The
    // net-list processor writes its line before it looks at the type of the message.
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"N2K - message in configuration"});

    log.Clear();
    p::BootloaderInformationRequestProcessor(bus).Execute(other);
    p::AlertRequestProcessor(bus).Execute(other);
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Wrong message in bootloader request"});
    // This INFO text begins with AlertCmdProcessor but belongs to the second pair of calls, in
    // which that processor does not run.
    EXPECT_EQ(log.Messages("INFO"), std::vector<std::string>{"AlertCmdProcessor: Message is not supported."});
    EXPECT_TRUE(bus->Sent().empty());
}

TEST(BusGatewayProcessorsSingleTest, NothingIsSentWhileTheBusInterfaceIsGone) {
    std::shared_ptr<FakeCommunicator> bus = std::make_shared<FakeCommunicator>();
    auto adapter =
        std::make_shared<core::n2k::gateway::QelCoreN2kAdapter>(std::weak_ptr<core::gateway::IQelCoreGateway>());
    adapter->Init(bus);
    const std::weak_ptr<FakeCommunicator> watch = bus;
    bus.reset();
    // Proves that the adapter and its processors hold no owning reference. If they did, the
    // messages below would meet a living bus and the test would lose its point.
    ASSERT_TRUE(watch.expired());

    auto unit = std::make_shared<msg::SetUnitId>();
    auto text = std::make_shared<msg::AlertBusTextRequestMessage>();
    // Nine of the adapter's twelve types; the control message and the net-list signal and
    // properties data are not among them.
    const std::vector<std::shared_ptr<msg::IQelCoreMessage>> messages{
        unit,
        std::make_shared<msg::RequestBootloaderInformation>(),
        std::make_shared<msg::NetListSetup>(),
        std::make_shared<msg::NetListComplete>(),
        std::make_shared<msg::AlertBusAcknowledgeMessage>(),
        std::make_shared<msg::AlertBusEnableDisableMessage>(),
        std::make_shared<msg::AlertBusRequestMessage>(),
        text,
        std::make_shared<msg::RequestN2kSync>(),
    };
    LogCapture log;
    for (const auto& message : messages) {
        adapter->Receive(message);  // must neither crash nor complain
    }
    // The fake bus is destroyed and cannot be asked what it got, so the evidence is that nothing
    // crashes and nothing is logged as an error or warning. Lines at lower levels are allowed.
    EXPECT_TRUE(log.Messages("ERROR").empty());
    EXPECT_TRUE(log.Messages("WARNING").empty());
}

}  // namespace
}  // namespace qel::test
