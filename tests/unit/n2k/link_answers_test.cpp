// The link layer's answers to the bus: ISO requests (PGN 59904), request and command group
// functions (PGN 126208), and the node's self-descriptions kept by the bus membership (heartbeat,
// PGN lists, product information). Requests enter as raw frames through the link's command
// registry over the core's parsers; what leaves is checked byte for byte as the bus interface gets
// it.
#include "base/product_info.h"
#include "base/semantic_version.h"
#include "base/uv/loop.h"
#include "core/n2k/n2k_catalogue.h"
#include "core/n2k/nmea_address_claim.h"
#include "core/n2k/proprietary_header.h"
#include "core/production_data.h"
#include "core/ws/web_versions.h"
#include "n2k/nmea_bus_membership.h"
#include "n2k/nmea_command_group_function_command.h"
#include "n2k/nmea_iso_request_command.h"
#include "n2k/nmea_request_group_function_command.h"
#include "support/fake_communicator.h"
#include "support/fake_system_time.h"
#include "support/log_capture.h"
#include "support/loop_runner.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qel::n2k {
namespace {

using core::n2k::CanRawMessage;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// The address the simulated requests come from. PGN lists, refusals and acknowledges go back to
// it, while the claim, product information, configuration and proprietary answers are expected at
// 255.
constexpr uint8_t kRequester = 0x30;
constexpr uint8_t kGlobal = 255;
constexpr uint8_t kOwnAddress = 0;  // claimed on a quiet bus
// Appears in two encodings: as the three identity bytes 56 34 12 at the start of the NAME, and as
// the decimal text "1193046" in the product information.
constexpr uint32_t kSerial = 0x123456;
// Encoded as four 0xFF bytes in a request, which stands for a request that names no interval.
// Interval 0 is a separate value with its own row in the request table.
constexpr uint32_t kNoInterval = 0xFFFFFFFF;

// One message as it reached the bus interface.
struct Sent {
    // The source address is not recorded here, so a test that cares about it has to read the
    // communicator's raw messages instead.
    uint32_t pgn;
    uint8_t destination;
    uint32_t transferMethod;
    uint32_t priority;
    Bytes data;

    // Lets EXPECT_EQ compare single messages and whole vectors of them. Vector comparison is
    // ordered, so the expected lists also fix the sequence in which answers leave.
    bool operator==(const Sent& other) const {
        return pgn == other.pgn && destination == other.destination && transferMethod == other.transferMethod &&
               priority == other.priority && data == other.data;
    }
};

// GoogleTest finds this by argument-dependent lookup, so a failed comparison prints readable
// fields instead of a raw dump of the object. It has to stay in the same namespace as Sent.
void PrintTo(const Sent& sent, std::ostream* os) {
    *os << "{pgn " << sent.pgn << " to " << static_cast<int>(sent.destination) << " method " << sent.transferMethod
        << " priority " << sent.priority << " data";
    // The stream is switched back to decimal after each byte, so later numbers such as the PGN of
    // the next message are not printed in hex.
    for (const uint8_t byte : sent.data) {
        *os << ' ' << std::hex << static_cast<int>(byte) << std::dec;
    }
    *os << '}';
}

Bytes Pgn3(uint32_t pgn) {
    // PGNs travel as three bytes, low byte first: 126208 is 0x1ED00 and becomes 00 ED 01.
    return {static_cast<uint8_t>(pgn), static_cast<uint8_t>(pgn >> 8), static_cast<uint8_t>(pgn >> 16)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A 32-byte text field as the node writes its own: the text, a zero byte, 0xFF fill.
Bytes OwnText(const std::string& text) {
    // The text may have at most 31 characters, because the terminating zero is written at index
    // text.size() and the field ends at index 31. "100" gives 31 30 30 00 followed by 28 bytes of
    // 0xFF.
    Bytes field(32, 0xFF);
    std::copy(text.begin(), text.end(), field.begin());
    field[text.size()] = 0;
    return field;
}

// --- what the node sends ----------------------------------------------------------------------

// Transmit: 60928, 59904, 59392, 126464, 126996, 126998, 126208, 126720, 60416, 60160, 126993, 126984.
const Bytes kTransmitList = {0x00, 0x00, 0xEE, 0x00, 0x00, 0xEA, 0x00, 0x00, 0xE8, 0x00, 0x00, 0xEE, 0x01,
                             0x14, 0xF0, 0x01, 0x16, 0xF0, 0x01, 0x00, 0xED, 0x01, 0x00, 0xEF, 0x01, 0x00,
                             0xEC, 0x00, 0x00, 0xEB, 0x00, 0x11, 0xF0, 0x01, 0x08, 0xF0, 0x01};
// Receive: 60928, 59904, 126996, 65240, 126208, 126720, 60160, 60416, 126983, 126985, 126986, 127505,
// 127508.
const Bytes kReceiveList = {0x01, 0x00, 0xEE, 0x00, 0x00, 0xEA, 0x00, 0x14, 0xF0, 0x01, 0xD8, 0xFE, 0x00, 0x00,
                            0xED, 0x01, 0x00, 0xEF, 0x01, 0x00, 0xEB, 0x00, 0x00, 0xEC, 0x00, 0x07, 0xF0, 0x01,
                            0x09, 0xF0, 0x01, 0x0A, 0xF0, 0x01, 0x11, 0xF2, 0x01, 0x14, 0xF2, 0x01};

Sent TransmitList(uint8_t to, uint32_t method = CanRawMessage::kFastPacket) {
    // The first data byte tells the two lists apart, 0 for transmit and 1 for receive, and three
    // bytes per PGN follow. Twelve PGNs make 37 bytes here, and thirteen make 40 in the receive
    // list. A change to the node's PGN lists has to be mirrored in these tables.
    return {126464, to, method, 6, kTransmitList};
}
Sent ReceiveList(uint8_t to, uint32_t method = CanRawMessage::kFastPacket) {
    return {126464, to, method, 6, kReceiveList};
}

Sent ProductInformation() {
    // Numbers are low byte first: 2100 is 0x0834 and 4321 is 0x10E1. With four 32-byte texts and
    // the two closing bytes, certification level 2 and load equivalency 3, the record is 134 bytes
    // long. Product code, name and load equivalency have to agree with what SetUp() stores.
    Bytes data = Cat({{0x34, 0x08, 0xE1, 0x10},  // version 2100, product code 4321
                      OwnText("QEL test unit"), OwnText("Ver:" + core::ws::BaseImageVersion().ToString()),
                      OwnText("100"), OwnText(std::to_string(kSerial)), {2, 3}});
    return {126996, kGlobal, CanRawMessage::kFastPacket, 6, data};
}

Sent ConfigurationInformation() {
    // Each text starts with 0x0B, a length of 11 that counts itself, the 0x01 byte after it and
    // nine characters. The string contains no zero byte, so building it from a plain literal keeps
    // its full 33 bytes.
    const std::string text = std::string("\x0B\x01WebServer\x0B\x01         \x0B\x01QUARNDELL");
    return {126998, kGlobal, CanRawMessage::kFastPacket, 6, Bytes(text.begin(), text.end())};
}

Sent DummyReply() {
    using core::n2k::kManufacturerWord;
    // The manufacturer word goes out low byte first and the rest is constant. This answer needs
    // nothing from the bus membership, so it is still expected after the membership is gone.
    return {126720, kGlobal, CanRawMessage::kFastPacket, 7,
            {kManufacturerWord & 0xFF, kManufacturerWord >> 8, 0xFF, 0xFF, 0x00, 0xEF, 0x01, 0x0F, 0xFF, 0x00, 0x00}};
}

// The own NAME: identity kSerial, the maker's code, instance as given, function 130, class 25,
// system instance as given, industry group 4, arbitrary address capable.
Sent AddressClaim(uint8_t deviceInstance = 0, uint8_t systemInstance = 0) {
    // The 21-bit identity and the 11-bit maker's code share the third byte: the low five bits hold
    // the top of the identity, 0x12, and the upper three hold the low bits of the code. The
    // remaining eight bits of the code fill the fourth byte. The class sits one bit up, so 25 is
    // written as 50. In the last byte, system instance 7 gives 0xC7.
    const uint16_t maker = core::n2k::kManufacturerCode;
    return {60928, kGlobal, CanRawMessage::kSingleFrame, 6,
            {0x56, 0x34, static_cast<uint8_t>(0x12 | (maker << 5)), static_cast<uint8_t>(maker >> 3), deviceInstance,
             130, 25 << 1, static_cast<uint8_t>(systemInstance | 4 << 4 | 0x80)}};
}

Sent Nak(uint32_t pgn, uint8_t to = kRequester) {
    // An ISO acknowledgement with control byte 1, a negative acknowledge. Its last three bytes
    // name the refused PGN, so the requester can match it to its request.
    return {59392, to, CanRawMessage::kSingleFrame, 6, Cat({{0x01, 0xFF, 0xFF, 0xFF, 0xFF}, Pgn3(pgn)})};
}

// An acknowledge group function, packed here independently of the builder.
Sent Ack(uint32_t pgn, uint8_t pgnError, uint8_t intervalError, Bytes codes = {}) {
    // Function code 2, the PGN, then one byte with the PGN error in the low four bits and the
    // interval error in the high four. Ack(126720, 3, 1) therefore has 0x13 there.
    Bytes data = Cat({{0x02}, Pgn3(pgn), {static_cast<uint8_t>(pgnError | intervalError << 4)}});
    // The number of codes precedes them and cannot be worked out from the bytes that follow, since
    // an odd count leaves half a byte unused.
    data.push_back(static_cast<uint8_t>(codes.size()));
    for (size_t i = 0; i < codes.size(); i += 2) {
        // Two parameter codes share a byte, the earlier one in the low half. Codes {0, 3, 3} are
        // packed as 30 03 after the count 3. For an odd count the bounds test avoids reading past
        // the end and leaves the last high half zero.
        data.push_back(static_cast<uint8_t>(codes[i] | (i + 1 < codes.size() ? codes[i + 1] << 4 : 0)));
    }
    return {126208, kRequester, CanRawMessage::kFastPacket, 3, data};
}

// --- what other nodes send --------------------------------------------------------------------

CanRawMessage IsoRequest(Bytes data, uint8_t destination = kGlobal) {
    // Builds the request as a single frame. PGN lists asked for this way are still expected as
    // fast packets.
    CanRawMessage raw;
    raw.pgn = 59904;
    raw.sourceAddress = kRequester;
    raw.destinationAddress = destination;
    raw.transferMethod = CanRawMessage::kSingleFrame;
    raw.data = std::move(data);
    return raw;
}

// The transfer method can be chosen because the PGN list answer has to follow it.
CanRawMessage GroupFunction(Bytes data, uint8_t destination, uint32_t method = CanRawMessage::kFastPacket) {
    CanRawMessage raw;
    raw.pgn = 126208;
    raw.sourceAddress = kRequester;
    raw.destinationAddress = destination;
    raw.transferMethod = method;
    raw.data = std::move(data);
    return raw;
}

// A request group function: function code 0, the PGN, the interval, offset 0xFFFF, the pairs.
Bytes Request(uint32_t pgn, uint32_t interval, uint8_t count, const Bytes& pairs) {
    // Eleven bytes come before the pairs, with the interval low byte first. The pair count is
    // passed by the caller, not computed, because field values differ in width and the byte length
    // does not reveal how many pairs there are. Interval 5 for PGN 126720 gives 00 00 EF 01 05 00
    // 00 00 FF FF 00.
    return Cat({{0x00}, Pgn3(pgn),
                {static_cast<uint8_t>(interval), static_cast<uint8_t>(interval >> 8),
                 static_cast<uint8_t>(interval >> 16), static_cast<uint8_t>(interval >> 24), 0xFF, 0xFF, count},
                pairs});
}

// A command group function: function code 1, the PGN, priority 0xFF, the pairs.
Bytes Command(uint32_t pgn, uint8_t count, const Bytes& pairs) {
    // Unlike a request, a command has no interval or offset, so the pairs start after six bytes.
    // Here too the count must match the pairs supplied by the caller.
    return Cat({{0x01}, Pgn3(pgn), {0xFF, count}, pairs});
}

// The core's parsers, the link's command registry with the three answering commands, a recording
// bus interface and a bus membership on a fake clock whose address is claimed.
class LinkAnswersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Registers the parsers in the handler that the command registry was constructed with and
        // that the communicator gets next, so both work from the same set.
        core::n2k::RegisterN2kParsers(*parsers);
        communicator->SetParsingHandler(parsers);
        // The product fields are filled in before ProductionData and Init() receive them. They are
        // the values ProductInformation() expects.
        productInfo.name = "QEL test unit";
        productInfo.nmeaManufacturersProductCode = 4321;
        productInfo.loadEquivalenceNumber = 3;
        productionData = std::make_shared<core::ProductionData>(productInfo, directory.File("serialNumber.json"),
                                                                directory.File("unit.id"), directory.File("product.ini"));
        // Assigned directly so that the NAME identity and the serial text have a known value,
        // whatever the constructor did with the files in the temporary directory.
        productionData->serialNumber = kSerial;
        membership->Init(communicator, {}, productionData, productInfo);
        // The commands get a weak pointer to the membership, so a test can destroy the membership
        // through the fixture's pointer and watch the commands carry on without it.
        commands->RegisterCommand<NmeaIsoRequestCommand>(communicator, std::weak_ptr<NmeaBusMembership>(membership));
        commands->RegisterCommand<NmeaRequestGroupFunctionCommand>(communicator,
                                                                   std::weak_ptr<NmeaBusMembership>(membership));
        commands->RegisterCommand<NmeaCommandGroupFunctionCommand>(communicator,
                                                                   std::weak_ptr<NmeaBusMembership>(membership));
    }

    void TearDown() override {
        // Tests that run without the membership have already stopped and released it, so the
        // pointer can be null here.
        if (membership) {
            membership->Stop();
        }
    }

    // Claims address 0 on a quiet bus (two claims 260 ms apart) and forgets what was sent.
    void Claim() {
        // The first check starts the claim, and the second, 260 ms later on the fake clock,
        // completes it. Both are needed, since nothing else drives the membership in these tests.
        membership->PeriodicChecks();
        clock->Advance(milliseconds(260));
        membership->PeriodicChecks();
        // A failed ASSERT leaves this helper but not the calling test, which would then carry on
        // with an unclaimed address and the earlier messages still recorded.
        ASSERT_TRUE(membership->IsAddressClaimed());
        communicator->ClearSent();
    }

    // Everything sent since the last call.
    std::vector<Sent> Taken() {
        // Copies the fields before clearing the record. Clearing keeps one table row's messages
        // out of the next, but also means that raw messages must be inspected before this call.
        std::vector<Sent> sent;
        for (const auto& raw : communicator->Sent()) {
            sent.push_back({raw->pgn, raw->destinationAddress, raw->transferMethod, raw->priority, raw->data});
        }
        communicator->ClearSent();
        return sent;
    }

    // Declared first and so destroyed last, which keeps the directory in place for as long as the
    // production data that was given paths inside it.
    test::TempDirectory directory;
    base::ProductInfo productInfo;
    std::shared_ptr<core::ProductionData> productionData;
    // Members are initialised in declaration order: the clock has to come before the membership
    // and the parsers before the command registry, because those initialisers use them.
    std::shared_ptr<test::FakeSystemTime> clock = std::make_shared<test::FakeSystemTime>();
    std::shared_ptr<core::ICommunicator::ParsingHandler> parsers =
        std::make_shared<core::ICommunicator::ParsingHandler>();
    std::shared_ptr<core::ICommunicator::CommandHandler> commands =
        std::make_shared<core::ICommunicator::CommandHandler>(parsers);
    std::shared_ptr<test::FakeCommunicator> communicator = std::make_shared<test::FakeCommunicator>();
    std::shared_ptr<NmeaBusMembership> membership = std::make_shared<NmeaBusMembership>(clock);
};

// --- ISO requests -----------------------------------------------------------------------------

struct IsoCase {
    const char* name;
    uint32_t requestedPgn;
    // The answer to a request addressed to this node. For a request to every node the test derives
    // the expectation from it, dropping refusals.
    std::vector<Sent> answer;
};

TEST_F(LinkAnswersTest, IsoRequestsAreAnsweredWithThePgnOrRefused) {
    Claim();
    const std::vector<IsoCase> cases = {
        {"address claim", 60928, {AddressClaim()}},
        {"PGN lists, as fast packets to the requester", 126464, {TransmitList(kRequester), ReceiveList(kRequester)}},
        {"proprietary", 126720, {DummyReply()}},
        {"product information", 126996, {ProductInformation()}},
        {"configuration information", 126998, {ConfigurationInformation()}},
        {"heartbeat", 126993, {Nak(126993)}},
        {"transport data", 60160, {Nak(60160)}},
        {"transport connection", 60416, {Nak(60416)}},
        {"ISO request", 59904, {Nak(59904)}},
        {"ISO acknowledgement", 59392, {Nak(59392)}},
        {"unknown", 130310, {Nak(130310)}},
    };
    for (const IsoCase& c : cases) {
        // Sent to every node or to this one, the answer is the same, but a request to every node is
        // not refused.
        for (const uint8_t destination : {kGlobal, kOwnAddress}) {
            // Names the row and the destination in a failure message, since both loops share the
            // same assertion.
            SCOPED_TRACE(std::string(c.name) + " to " + std::to_string(destination));
            commands->HandleMessage(IsoRequest(Pgn3(c.requestedPgn), destination));
            // A refusal is recognised from the expected answer itself, as a single message with
            // PGN 59392. Rows need no separate flag.
            const bool refusal = c.answer.size() == 1 && c.answer[0].pgn == 59392;
            // The conditional applies to the whole "global and refusal" test. For the heartbeat, a
            // request to 255 expects nothing and one to address 0 expects Nak(126993), while
            // product information is expected in both cases.
            EXPECT_EQ(Taken(), destination == kGlobal && refusal ? std::vector<Sent>{} : c.answer);
        }
    }
}

TEST_F(LinkAnswersTest, IsoRequestForTheClaimNeedsAClaimedAddress) {
    // Claim() is left out on purpose, so the address is still unclaimed when the request arrives.
    commands->HandleMessage(IsoRequest(Pgn3(60928)));
    EXPECT_TRUE(Taken().empty());
    // Everything else is handed to the send path at once, which discards it until the claim.
    commands->HandleMessage(IsoRequest(Pgn3(126998)));
    EXPECT_EQ(Taken(), std::vector<Sent>{ConfigurationInformation()});
}

TEST_F(LinkAnswersTest, ShortIsoRequestIsLoggedAndNotAnswered) {
    Claim();
    test::LogCapture log;
    // These are the two low bytes of 126996, whose third byte 0x01 is missing. A PGN needs three
    // bytes, so parsing fails, and both the parser and the command layer are expected to log an
    // error.
    commands->HandleMessage(IsoRequest({0x14, 0xF0}));
    EXPECT_TRUE(Taken().empty());
    EXPECT_TRUE(log.Contains("Error calling GetMessage() on specific message parser", "ERROR"));
    EXPECT_TRUE(log.Contains("Error executing command", "ERROR"));
}

TEST_F(LinkAnswersTest, WithoutTheBusMembershipOnlyTheFixedAnswersRemain) {
    Claim();
    membership->Stop();
    // Drops the fixture's owning pointer after Stop(), so the weak pointers held by the commands
    // can no longer be locked.
    membership.reset();
    // The answers to these three PGNs are built from the membership's own data, so without it
    // nothing is sent, not even a refusal.
    for (const uint32_t pgn : {60928u, 126464u, 126996u}) {
        commands->HandleMessage(IsoRequest(Pgn3(pgn)));
    }
    EXPECT_TRUE(Taken().empty());
    commands->HandleMessage(IsoRequest(Pgn3(126998)));
    commands->HandleMessage(IsoRequest(Pgn3(126720)));
    // Addressed to the node, because an unknown PGN requested from every node would not be refused
    // anyway and the check would show nothing.
    commands->HandleMessage(IsoRequest(Pgn3(127505), kOwnAddress));
    EXPECT_EQ(Taken(), (std::vector<Sent>{ConfigurationInformation(), DummyReply(), Nak(127505)}));
    // The request group function is not answered at all.
    commands->HandleMessage(GroupFunction(Request(127505, kNoInterval, 0, {}), kOwnAddress));
    // With a membership, the same request is acknowledged with PGN error 1, as the "unknown PGN"
    // row of the request table shows.
    EXPECT_TRUE(Taken().empty());
}

// --- request group functions ------------------------------------------------------------------

struct RequestCase {
    const char* name;
    uint8_t destination;
    uint32_t pgn;
    uint32_t interval;
    // The number of parameters announced in the message, kept apart from the pairs because it
    // cannot be read off their byte length.
    uint8_t count;
    Bytes pairs;
    std::vector<Sent> answer;
};

TEST_F(LinkAnswersTest, RequestGroupFunctionsSelectByTheirParameters) {
    Claim();
    const uint16_t maker = core::n2k::kManufacturerCode;
    // The complete 32-byte field, zero byte and 0xFF fill included, because a text parameter is
    // compared at its full width.
    const Bytes modelId = OwnText("QEL test unit");
    // Mismatches are silent when sent to every node and acknowledged when addressed. In the
    // addressed claim row, function 130 matches and gives code 0, while class 24 against 25 and
    // system instance 1 against 0 each give code 3. Intervals 1, 5 and 9 bring interval error 1 in
    // the addressed rows, whereas 10 and no interval do not.
    const std::vector<RequestCase> cases = {
        {"claim, no parameters", kGlobal, 60928, kNoInterval, 0, {}, {AddressClaim()}},
        {"claim, identity and maker match", kGlobal, 60928, kNoInterval, 2,
         {0x01, 0x56, 0x34, 0x12, 0x02, static_cast<uint8_t>(maker), static_cast<uint8_t>(maker >> 8)},
         {AddressClaim()}},
        {"claim, fields 6, 10 and 12 are not compared", kOwnAddress, 60928, kNoInterval, 4,
         {0x06, 0xAA, 0x0A, 0xBB, 0x0C, 0x09, 0x04},
         {AddressClaim()}},
        {"claim, global mismatch", kGlobal, 60928, kNoInterval, 1, {0x05, 131}, {}},
        {"claim, addressed mismatch", kOwnAddress, 60928, kNoInterval, 3, {0x05, 130, 0x07, 24, 0x08, 1},
         {Ack(60928, 0, 0, {0, 3, 3})}},
        {"lists, no parameters", kGlobal, 126464, kNoInterval, 0, {},
         {TransmitList(kRequester), ReceiveList(kRequester)}},
        {"lists, the receive list only", kOwnAddress, 126464, kNoInterval, 2, {0x02, 0x01, 0x01}, {ReceiveList(kRequester)}},
        {"lists, each list once however often named", kGlobal, 126464, kNoInterval, 3, {0x01, 0x00, 0x01, 0x01, 0x01, 0x00},
         {TransmitList(kRequester), ReceiveList(kRequester)}},
        {"lists, addressed unknown list", kOwnAddress, 126464, kNoInterval, 1, {0x01, 0x02}, {Ack(126464, 0, 0, {3})}},
        {"lists, global unknown list", kGlobal, 126464, kNoInterval, 1, {0x01, 0x02}, {}},
        {"product information, no parameters", kGlobal, 126996, kNoInterval, 0, {}, {ProductInformation()}},
        {"product information, two matches answered once", kGlobal, 126996, kNoInterval, 2, {0x07, 2, 0x08, 3},
         {ProductInformation()}},
        {"product information, model id matches with its fill", kGlobal, 126996, kNoInterval, 1,
         Cat({{0x03}, modelId}),
         {ProductInformation()}},
        {"product information, addressed match and mismatch", kOwnAddress, 126996, kNoInterval, 3,
         {0x07, 2, 0x01, 0xD0, 0x07, 0x0B},
         {ProductInformation(), Ack(126996, 0, 0, {3})}},
        {"product information, global match and mismatch", kGlobal, 126996, kNoInterval, 2, {0x07, 2, 0x02, 0, 0},
         {ProductInformation()}},
        {"proprietary, no interval", kOwnAddress, 126720, kNoInterval, 0, {}, {DummyReply()}},
        {"proprietary, interval 0", kOwnAddress, 126720, 0, 0, {}, {DummyReply()}},
        {"proprietary, interval 10", kOwnAddress, 126720, 10, 0, {}, {DummyReply()}},
        {"proprietary, interval 5", kOwnAddress, 126720, 5, 0, {}, {Ack(126720, 3, 1)}},
        {"proprietary, global", kGlobal, 126720, kNoInterval, 0, {}, {}},
        {"heartbeat, interval 1", kOwnAddress, 126993, 1, 0, {}, {Ack(126993, 3, 1)}},
        {"heartbeat, interval 10", kOwnAddress, 126993, 10, 0, {}, {Ack(126993, 3, 0)}},
        {"heartbeat, no interval", kOwnAddress, 126993, kNoInterval, 0, {}, {Ack(126993, 3, 0)}},
        {"configuration, interval 9", kOwnAddress, 126998, 9, 0, {}, {Ack(126998, 3, 1)}},
        {"configuration, global", kGlobal, 126998, 9, 0, {}, {}},
        {"unknown PGN", kOwnAddress, 127505, kNoInterval, 0, {}, {Ack(127505, 1, 0)}},
        {"unknown PGN, global", kGlobal, 127505, kNoInterval, 0, {}, {}},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        commands->HandleMessage(GroupFunction(Request(c.pgn, c.interval, c.count, c.pairs), c.destination));
        // An empty expected answer is a real check: it fails if the node sends anything for that
        // row.
        EXPECT_EQ(Taken(), c.answer);
    }
}

TEST_F(LinkAnswersTest, PgnListsFollowTheTransferMethodOfTheRequest) {
    Claim();
    // Through the transport protocol the lists go back the same way.
    commands->HandleMessage(
        GroupFunction(Request(126464, kNoInterval, 0, {}), kOwnAddress, CanRawMessage::kIsoTransportConnection));
    // The method has to match for both lists. The rows of the table above use the fast packet
    // default and expect fast packets back.
    EXPECT_EQ(Taken(), (std::vector<Sent>{TransmitList(kRequester, CanRawMessage::kIsoTransportConnection),
                                          ReceiveList(kRequester, CanRawMessage::kIsoTransportConnection)}));
}

TEST_F(LinkAnswersTest, AFailedNodeClaims254AgainOnAMatchingRequest) {
    membership->PeriodicChecks();
    // Every address is taken: a lower NAME claims each one the node tries.
    core::n2k::CanRawMessage lower;
    lower.pgn = 60928;
    lower.destinationAddress = kGlobal;
    // Eight zero bytes make the NAME 0, the lowest possible value. The lower NAME wins an address
    // conflict, so the node loses each address it tries.
    lower.data = Bytes(8, 0);
    // The limit only guards against an endless loop. An address is one byte, so 300 steps exceed
    // the number of values it can have, and if the state is still not reached the assertion after
    // the loop reports it.
    for (int step = 0; step < 300 && membership->GetClaimState() != AddressClaimState::IHaveFailedWaitForRequestOrCommand;
         ++step) {
        // The rival follows the node: it claims whatever address the node is using at this step,
        // and the clock then advances so that the next check can act on the loss.
        lower.sourceAddress = membership->GetSourceAddress();
        // The claim is parsed and handed over directly, since the fixture's registry holds just
        // the three answering commands and none of them takes in address claims.
        membership->OnAddressClaim(*parsers->GetMessage<core::n2k::NmeaAddressClaim>(lower));
        clock->Advance(milliseconds(60));
        membership->PeriodicChecks();
    }
    // 254 is the null address, used by a node that could not claim one. The requests below depend
    // on this state.
    ASSERT_EQ(membership->GetSourceAddress(), 254);
    communicator->ClearSent();
    commands->HandleMessage(GroupFunction(Request(60928, kNoInterval, 0, {}), kGlobal));
    ASSERT_EQ(communicator->Sent().size(), 1u);
    // The data of this claim equals that of a normal one, so the source address is what shows that
    // it means "cannot claim". It is read before Taken() clears the record.
    EXPECT_EQ(communicator->Sent()[0]->sourceAddress, 254);
    EXPECT_EQ(Taken(), std::vector<Sent>{AddressClaim()});
    // The ISO request is answered with the claim of 254 (cannot claim), to every node or to 254.
    for (const uint8_t destination : {kGlobal, uint8_t{254}}) {
        communicator->ClearSent();
        commands->HandleMessage(IsoRequest(Pgn3(60928), destination));
        ASSERT_EQ(communicator->Sent().size(), 1u);
        EXPECT_EQ(communicator->Sent()[0]->sourceAddress, 254);
        EXPECT_EQ(Taken(), std::vector<Sent>{AddressClaim()});
    }
}

// --- command group functions ------------------------------------------------------------------

struct CommandCase {
    const char* name;
    uint8_t destination;
    uint32_t pgn;
    uint8_t count;
    Bytes pairs;
    std::vector<Sent> answer;
};

TEST_F(LinkAnswersTest, CommandGroupFunctionsChangeOnlyTheInstances) {
    Claim();
    // The rows build on each other, as the instances persist between commands, so their order
    // matters. The lower part is three bits and the upper part five: 5 and 2 give 2 * 8 + 5 =
    // 0x15, and a later upper part of 0x1F gives 0x1F * 8 + 5 = 0xFD with the lower 5 kept. Code 0
    // marks an accepted field and 5 an unsupported one. The acknowledge is expected before the new
    // claim.
    const std::vector<CommandCase> cases = {
        {"lower instance unchanged still claims", kOwnAddress, 60928, 1, {0x03, 0}, {Ack(60928, 0, 0, {0}), AddressClaim()}},
        {"both instance parts, sent to every node", kGlobal, 60928, 2, {0x03, 5, 0x04, 2},
         {Ack(60928, 0, 0, {0, 0}), AddressClaim(0x15)}},
        {"system instance and an unsupported field", kOwnAddress, 60928, 2, {0x08, 7, 0x05, 1},
         {Ack(60928, 0, 0, {0, 5}), AddressClaim(0x15, 7)}},
        {"only unsupported fields: no claim", kOwnAddress, 60928, 1, {0x01, 1, 2, 3}, {Ack(60928, 0, 0, {5})}},
        {"upper instance", kOwnAddress, 60928, 1, {0x04, 0x1F}, {Ack(60928, 0, 0, {0}), AddressClaim(0xFD, 7)}},
        {"heartbeat interval", kOwnAddress, 126993, 2, {0x01, 0x10, 0x27, 0x02, 0x01},
         {Ack(126993, 4, 0, {5, 5})}},
        {"heartbeat interval, global", kGlobal, 126993, 1, {0x01, 0x10, 0x27}, {}},
        {"proprietary", kOwnAddress, 126720, 0, {}, {Ack(126720, 3, 0)}},
        {"configuration information", kOwnAddress, 126998, 1, {0x01, 0x02}, {Ack(126998, 3, 0)}},
        {"configuration information, global", kGlobal, 126998, 0, {}, {}},
        {"unknown PGN", kOwnAddress, 127508, 0, {}, {Ack(127508, 1, 0)}},
        {"unknown PGN, global", kGlobal, 127508, 0, {}, {}},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        commands->HandleMessage(GroupFunction(Command(c.pgn, c.count, c.pairs), c.destination));
        EXPECT_EQ(Taken(), c.answer);
    }
    // Checks the stored NAME as well as the claims sent, so the changes are shown to last beyond
    // the answer to each command.
    EXPECT_EQ(membership->GetIsoName().deviceInstance, 0xFD);
    EXPECT_EQ(membership->GetIsoName().systemInstance, 7);
}

TEST_F(LinkAnswersTest, InstanceCommandsAreLogged) {
    Claim();
    test::LogCapture log;
    // Three parameters in one command: field 3 is the lower device instance, 4 the upper and 8 the
    // system instance. Each is expected to produce its own log line.
    commands->HandleMessage(GroupFunction(Command(60928, 3, {0x03, 5, 0x04, 2, 0x08, 9}), kOwnAddress));
    EXPECT_TRUE(log.Contains("Got Command group function to change Device Instance Lower to: 5", "INFO"));
    EXPECT_TRUE(log.Contains("Got Command group function to change Device Instance Upper to: 2", "INFO"));
    EXPECT_TRUE(log.Contains("Got Command group function to change System Instance to: 9", "INFO"));
    commands->HandleMessage(GroupFunction(Command(126993, 1, {0x02, 0x01}), kOwnAddress));
    EXPECT_TRUE(log.Contains("Commanded parameters for heartbeat2", "DEBUG"));
}

TEST_F(LinkAnswersTest, WithoutTheBusMembershipACommandIsAcknowledgedButChangesNothing) {
    Claim();
    membership->Stop();
    membership.reset();
    commands->HandleMessage(GroupFunction(Command(60928, 2, {0x03, 5, 0x05, 1}), kOwnAddress));
    // The acknowledge codes depend on the field numbers alone: 0 for the supported field 3 and 5
    // for the unsupported field 5. No claim follows, as there is no membership left to hold the
    // new instance.
    EXPECT_EQ(Taken(), std::vector<Sent>{Ack(60928, 0, 0, {0, 5})});
}

// --- heartbeat --------------------------------------------------------------------------------

TEST(HeartbeatControllerStateTest, FollowsTheCanErrorState) {
    // Six CAN states are reduced to four values: warning and passive share 1, and stopped and poll
    // error share 3. The last of these shows up in the low two bits of the heartbeat's fourth
    // byte.
    const struct {
        CanErrorState state;
        uint8_t expected;
    } cases[] = {{CanErrorState::None, 0},   {CanErrorState::ErrorWarning, 1}, {CanErrorState::ErrorPassive, 1},
                 {CanErrorState::BusOff, 2}, {CanErrorState::Stopped, 3},      {CanErrorState::PollError, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(HeartbeatControllerState(c.state), c.expected) << static_cast<int>(c.state);
    }
}

Sent Heartbeat(uint8_t sequence) {
    // No CAN handler behind the fake bus interface: controller 1 reads as stopped.
    return {126993, kGlobal, CanRawMessage::kSingleFrame, 7, {0x60, 0xEA, sequence, 0xCF, 0xFF, 0xFF, 0xFF, 0xFF}};
}

TEST_F(LinkAnswersTest, HeartbeatIsDueEverySixtySecondsFromTheFirstAfter100ms) {
    // The fake clock has not moved since Init(), so this is also the moment from which the first
    // 100 ms are counted. No address is claimed in this test, as the timer hands heartbeats to the
    // bus interface regardless.
    const auto start = clock->Now();
    EXPECT_EQ(membership->GetNextHeartbeat(), start + milliseconds(100));
    const struct {
        // Time since the start of the test, not since the previous row, in microseconds so that a
        // call half a millisecond early can be expressed.
        std::chrono::microseconds at;
        std::vector<Sent> sent;
        milliseconds nextDue;
    } rows[] = {
        {milliseconds(50), {}, milliseconds(100)},
        {milliseconds(100), {Heartbeat(0)}, milliseconds(60100)},
        {milliseconds(30000), {}, milliseconds(60100)},
        {milliseconds(60099) + std::chrono::microseconds(500), {Heartbeat(1)}, milliseconds(120100)},  // within 1 ms
        {milliseconds(120100), {Heartbeat(2)}, milliseconds(180100)},
        // The loop was held for minutes: one heartbeat, and the next a full interval later.
        {milliseconds(400000), {Heartbeat(3)}, milliseconds(460000)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.at.count());
        clock->SetNow(start + row.at);
        // Called by hand, because the fake clock does not drive the loop's timer.
        membership->OnHeartbeatTimer();
        EXPECT_EQ(Taken(), row.sent);
        EXPECT_EQ(membership->GetNextHeartbeat(), start + row.nextDue);
    }
}

TEST_F(LinkAnswersTest, HeartbeatSequenceWrapsAndNeedsTheBusInterface) {
    // The sequence number is one byte: 256 heartbeats use 0 to 255, after which the counter is
    // back at 0.
    for (int i = 0; i < 256; ++i) {
        clock->SetNow(membership->GetNextHeartbeat());
        membership->OnHeartbeatTimer();
    }
    const std::vector<Sent> sent = Taken();
    // Must hold before the last element is read, since index 255 would otherwise be out of range.
    ASSERT_EQ(sent.size(), 256u);
    EXPECT_EQ(sent[255], Heartbeat(255));
    EXPECT_EQ(membership->GetHeartbeatSequence(), 0);

    // Without the bus interface nothing is built and nothing counts.
    communicator.reset();
    // Moves to the due time so that the missing bus interface, and not an early call, is what
    // stops the heartbeat.
    clock->SetNow(membership->GetNextHeartbeat());
    membership->OnHeartbeatTimer();
    EXPECT_EQ(membership->GetHeartbeatSequence(), 0);
}

TEST(HeartbeatTimerTest, TheDefaultLoopSendsTheFirstHeartbeat) {
    auto parsers = std::make_shared<core::ICommunicator::ParsingHandler>();
    core::n2k::RegisterN2kParsers(*parsers);
    auto communicator = std::make_shared<test::FakeCommunicator>();
    communicator->SetParsingHandler(parsers);
    // Built without a fake clock and driven by the real default loop, so this covers the timer
    // wiring that the other heartbeat tests bypass by calling OnHeartbeatTimer() themselves.
    auto membership = std::make_shared<NmeaBusMembership>();
    membership->Init(communicator, {}, {}, base::ProductInfo{});
    ASSERT_TRUE(test::RunUntil(*base::uv::Loop::GetDefault(), [&] { return !communicator->Sent().empty(); }));
    EXPECT_EQ(communicator->Sent()[0]->pgn, 126993u);
    // Ends the timer work on the default loop before the local objects are destroyed.
    membership->Stop();
}

// --- product information record ---------------------------------------------------------------

TEST(BuildProductInformationTest, TextsAreCutToThirtyOneCharactersAndFilled) {
    base::ProductInfo info;
    info.nmeaManufacturersProductCode = 0x0102;
    info.loadEquivalenceNumber = 4;
    test::TempDirectory directory;
    auto production = std::make_shared<core::ProductionData>(info, directory.File("serialNumber.json"),
                                                             directory.File("unit.id"), directory.File("product.ini"));
    // Larger than the signed 32-bit maximum of 2147483647, so the expected text "4000000000" also
    // shows that the number is formatted as unsigned.
    production->serialNumber = 4000000000u;
    // Covers the edges of the 32-byte field: 31 characters leave room for the zero byte and no
    // fill, 40 are cut to 31 so that the zero byte still fits, and an empty name is a zero byte
    // followed by 31 bytes of 0xFF.
    const struct {
        std::string name;
        Bytes modelId;
    } cases[] = {
        {std::string(31, 'A'), Cat({Bytes(31, 'A'), {0}})},
        {std::string(40, 'B'), Cat({Bytes(31, 'B'), {0}})},
        {"", Cat({{0}, Bytes(31, 0xFF)})},
    };
    for (const auto& c : cases) {
        // The name changes on info after the production data was built, so the record has to take
        // it up at each call.
        info.name = c.name;
        const auto record = BuildProductInformation(production, info, base::SemanticVersion(1, 4, 18, "rc1"));
        EXPECT_EQ(Bytes(record.modelId.begin(), record.modelId.end()), c.modelId);
        EXPECT_EQ(Bytes(record.softwareVersionCode.begin(), record.softwareVersionCode.end()),
                  OwnText("Ver:1.4.18-rc1"));
        EXPECT_EQ(Bytes(record.modelSerialCode.begin(), record.modelSerialCode.end()), OwnText("4000000000"));
        EXPECT_EQ(record.nmea2000Version, 2100);
        EXPECT_EQ(record.productCode, 0x0102);
        EXPECT_EQ(record.certificationLevel, 2);
        EXPECT_EQ(record.loadEquivalency, 4);
    }
    // Without an image version the text is that of 0.0.0.
    const auto unversioned = BuildProductInformation(production, info, base::SemanticVersion());
    EXPECT_EQ(Bytes(unversioned.softwareVersionCode.begin(), unversioned.softwareVersionCode.end()),
              OwnText("Ver:0.0.0"));
}

TEST(BuildProductInformationTest, WithoutProductionDataEverythingIsZero) {
    // With a null production data pointer even the otherwise constant version 2100 and
    // certification level 2 are expected as 0, and the texts are zero bytes without the 0xFF fill
    // an empty text would have.
    const auto record = BuildProductInformation({}, base::ProductInfo{}, base::SemanticVersion(1, 0, 0));
    EXPECT_EQ(record.nmea2000Version, 0);
    EXPECT_EQ(record.modelId, core::n2k::NmeaProductInformation::Text{});
    EXPECT_EQ(record.modelSerialCode, core::n2k::NmeaProductInformation::Text{});
    EXPECT_EQ(record.certificationLevel, 0);
}

}  // namespace
}  // namespace qel::n2k
