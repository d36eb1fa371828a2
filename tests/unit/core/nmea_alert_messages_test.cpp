// The bus alert messages: their byte layouts both ways, the frames they reject, and the core
// commands that take the service provider's alerts to the core.
#include "base/bad_raw_message_exception.h"
#include "base/gateway/alert_bus_configuration_update_message.h"
#include "base/gateway/alert_bus_text_update_message.h"
#include "base/gateway/alert_bus_update_message.h"
#include "base/message_command_handler.h"
#include "base/message_parsing_handler.h"
#include "base/message_parsing_not_implemented_exception.h"
#include "core/n2k/n2k_catalogue.h"
#include "core/n2k/nmea_alert_commands.h"
#include "core/n2k/nmea_alert_parsers.h"
#include "core/service_provider.h"
#include "support/fake_core_api_adapter.h"
#include "support/frame_builder.h"
#include "support/log_capture.h"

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

// Checks the alert messages at two levels. Frames are put together byte by byte on the 16-byte
// Head and first go straight to the parsers, for decoding, rejection and building. The same frames
// then run through a command handler filled by the catalogue's registration functions, and the
// results are read from a fake core adapter. The values in Head and the frame builders come back
// in ExpectHead and in the checks on posted messages, so they have to change together.
constexpr uint8_t kProvider = 0x23;

// Type 2, category 1, system 7, sub-system 9, alert id 0x1234, NAME 01..08, instance 0x0A,
// index-source 0x0B, occurrence 0x0C.
Bytes Head() {
    // Byte 0 packs two fields: the low half of 0x12 is the type, 2, and the high half the
    // category, 1. The alert id follows low byte first, so 0x34, 0x12 reads as 0x1234.
    return {0x12, 0x07, 0x09, 0x34, 0x12, 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C};
}

using test::Concat;

Bytes WithoutLastByte(Bytes bytes) {
    // The list must not be empty, since pop_back on an empty vector is undefined. The parameter is
    // a copy, so the caller's frame stays whole.
    bytes.pop_back();
    return bytes;
}

// 16 head bytes and 12 more give 28, the shortest alert the parser accepts. The flags are byte 16,
// and the default 0x15 sets bits 0, 2 and 4.
Bytes AlertFrame(uint8_t flags = 0x15) {
    // flags, acknowledge source NAME (not decoded), trigger/threshold, priority, state
    return Concat(Head(), {flags, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0x5F, 0x03, 0x02});
}

// The language is byte 16 and the text fields start at byte 17. Each field opens with a length
// that counts itself, so 0x05 covers the length byte and four more; a zero length means no text.
Bytes TextFrame(const Bytes& texts, uint8_t language = 19) {
    return Concat(Concat(Head(), {language}), texts);
}

// The full frame has 29 bytes: the control byte at 16, then three 32-bit values at 17, 21 and 25,
// low byte first. The default control 0x0E is binary 1110, so its lowest two bits give 2 and the
// next two give 3.
Bytes ConfigurationFrame(uint8_t control = 0x0E) {
    return Concat(Head(), {control, 0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14, 0xF1, 0xF2, 0xF3, 0xF4});
}

CanRawMessage Raw(uint32_t pgn, Bytes data, uint8_t source = kProvider) {
    // ExpectHead compares the destination 0x44 and the fast-packet transfer set here, and it
    // expects the default source, so frames sent from another address cannot be checked with it.
    return test::ReceivedFrame(pgn, std::move(data), source, 0x44, CanRawMessage::kFastPacket);
}

// A template lets one check serve the alert, text and configuration messages, which name their
// head fields alike.
template <typename TMessage>
void ExpectHead(const TMessage& message) {
    EXPECT_EQ(message.alertType, 2);
    EXPECT_EQ(message.alertCategory, 1);
    EXPECT_EQ(message.alertSystem, 7);
    EXPECT_EQ(message.alertSubSystem, 9);
    EXPECT_EQ(message.alertId, 0x1234);
    EXPECT_EQ(message.dataSourceNetworkName, (IsoNameBytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(message.dataSourceInstance, 0x0A);
    EXPECT_EQ(message.dataSourceIndexSource, 0x0B);
    EXPECT_EQ(message.alertOccurrenceNumber, 0x0C);
    EXPECT_EQ(message.sourceAddress, kProvider);
    EXPECT_EQ(message.destinationAddress, 0x44);
    EXPECT_EQ(message.transferMethod, CanRawMessage::kFastPacket);
}

// ---- parsers ------------------------------------------------------------------------------------

TEST(NmeaAlertParserTest, DecodesTheAlert) {
    const std::unique_ptr<NmeaAlert> alert = NmeaAlertMessageParser().GetMessage(Raw(126983, AlertFrame()));
    ExpectHead(*alert);
    // These three come from the last bytes, 25 to 27. Between the flags and them lie the eight
    // NAME bytes 0xA1 to 0xA8, which must not leak into any field.
    EXPECT_EQ(alert->triggerConditionThresholdStatus, 0x5F);
    EXPECT_EQ(alert->alertPriority, 3);
    EXPECT_EQ(alert->alertState, 2);
    EXPECT_EQ(alert->reservedBytes, (std::array<uint8_t, 16>{}));  // the acknowledge NAME is not decoded
}

TEST(NmeaAlertParserTest, DecodesEachStatusAndSupportFlagFromItsBit) {
    struct Case {
        uint8_t byte16;
        std::array<uint8_t, 6> flags;  // silence, ack, escalation status; silence, ack, escalation support
    };
    // 0x3F sets all six flags and 0xC0 none, since the top two bits belong to no flag. The
    // single-bit cases catch swapped flags; 0xD5 is 1101 0101, so bits 0, 2 and 4 count and the
    // two top bits are ignored.
    const Case cases[] = {
        {0x3F, {1, 1, 1, 1, 1, 1}}, {0xC0, {0, 0, 0, 0, 0, 0}}, {0x01, {1, 0, 0, 0, 0, 0}},
        {0x02, {0, 1, 0, 0, 0, 0}}, {0x04, {0, 0, 1, 0, 0, 0}}, {0x08, {0, 0, 0, 1, 0, 0}},
        {0x10, {0, 0, 0, 0, 1, 0}}, {0x20, {0, 0, 0, 0, 0, 1}}, {0xD5, {1, 0, 1, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte16));
        const std::unique_ptr<NmeaAlert> a = NmeaAlertMessageParser().GetMessage(Raw(126983, AlertFrame(c.byte16)));
        // The order follows the bits from 0 to 5, as in the expected arrays, so a reordering here
        // has to be made there too.
        const std::array<uint8_t, 6> got = {a->temporarySilenceStatus, a->acknowledgeStatus,
                                            a->escalationStatus,       a->temporarySilenceSupport,
                                            a->acknowledgeSupport,     a->escalationSupport};
        EXPECT_EQ(got, c.flags);
    }
}

TEST(NmeaAlertParserTest, DecodesTheConfiguration) {
    const NmeaAlertConfigurationMessageParser parser;
    const std::unique_ptr<NmeaAlertConfiguration> configuration =
        parser.GetMessage(Raw(126986, ConfigurationFrame(0xFE)));
    ExpectHead(*configuration);
    // 0xFE is 1111 1110: bits 0 and 1 give 2, bits 2 and 3 give 3, and the upper four set bits
    // must not show in either field.
    EXPECT_EQ(configuration->alertControl, 2);
    EXPECT_EQ(configuration->secondControl, 3);
    // The bytes 01 02 03 04 arrive low byte first and so read as 0x04030201. In the third value
    // the top bit is set, which checks that it stays unsigned.
    EXPECT_EQ(configuration->value1, 0x04030201u);
    EXPECT_EQ(configuration->value2, 0x14131211u);
    EXPECT_EQ(configuration->value3, 0xF4F3F2F1u);
    EXPECT_EQ(parser.GetMessage(Raw(126986, ConfigurationFrame(0x01)))->alertControl, 1);
    EXPECT_EQ(parser.GetMessage(Raw(126986, ConfigurationFrame(0x01)))->secondControl, 0);
}

TEST(NmeaAlertParserTest, TakesConfigurationsThatStopAfterTheControlByte) {
    // 20 bytes (three one-byte periods after the control byte) as many senders put it on the bus,
    // 17 bytes with the control byte only, and 28 bytes: the control is read, the 32-bit values
    // only from a frame that holds all three.
    const Bytes full = ConfigurationFrame(0x05);
    // At 28 bytes the first two values are complete and only the last byte of the third is absent,
    // yet all three stay 0: the values are taken together or not at all.
    for (const size_t size : {17u, 20u, 28u}) {
        SCOPED_TRACE(size);
        test::LogCapture logs;
        const std::unique_ptr<NmeaAlertConfiguration> configuration =
            NmeaAlertConfigurationMessageParser().GetMessage(Raw(126986, Bytes(full.begin(), full.begin() + size)));
        ExpectHead(*configuration);
        EXPECT_EQ(configuration->alertControl, 1);
        EXPECT_EQ(configuration->secondControl, 1);
        EXPECT_EQ(configuration->value1, 0u);
        EXPECT_EQ(configuration->value2, 0u);
        EXPECT_EQ(configuration->value3, 0u);
        // A frame that ends early but holds its control byte is a normal one here, so it must not
        // be logged as malformed.
        EXPECT_TRUE(logs.Messages("WARNING").empty());
    }
}

TEST(NmeaAlertParserTest, KeepsTheTextFieldsAsReceived) {
    struct Case {
        const char* name;
        Bytes texts;  // from byte 17 on
        Bytes text;
        Bytes location;
    };
    // In the first case the text length 5 covers bytes 17 to 21, so the location length is read at
    // byte 22. When the text length is 0, reading stops there and no location length is needed or
    // looked at.
    const Case cases[] = {
        {"both texts", {0x05, 0x01, 'A', 'B', 'C', 0x02, 0x01}, {0x05, 0x01, 'A', 'B', 'C'}, {0x02, 0x01}},
        {"no text at all", {0x00}, {}, {}},
        {"no text, bytes after the zero are not read", {0x00, 0x07, 0x01}, {}, {}},
        {"text without a location", {0x03, 0x01, 'x', 0x00}, {0x03, 0x01, 'x'}, {}},
        {"bytes after the location are left", {0x02, 0x01, 0x03, 0x01, 'y', 0xEE, 0xEE}, {0x02, 0x01},
         {0x03, 0x01, 'y'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<NmeaAlertText> text =
            NmeaAlertTextMessageParser().GetMessage(Raw(126985, TextFrame(c.texts, 19)));
        ExpectHead(*text);
        EXPECT_EQ(text->languageId, 19);
        EXPECT_EQ(text->alertText, c.text);
        EXPECT_EQ(text->alertLocationText, c.location);
    }
}

TEST(NmeaAlertParserTest, RejectsShortAndInconsistentFramesWithALogLine) {
    struct Case {
        const char* name;
        uint32_t pgn;
        Bytes data;
    };
    // Each frame fails at a different point. The 17-byte text ends after the language, without a
    // length; 0x06 claims six bytes where five are left; 0x03 uses up the frame so that no
    // location length follows; and the location's 0x04 claims four of three bytes.
    const Case cases[] = {
        {"alert of 27 bytes", 126983, WithoutLastByte(AlertFrame())},
        {"empty alert", 126983, {}},
        {"configuration of 16 bytes, without the control byte", 126986, Head()},
        {"text of 17 bytes", 126985, Concat(Head(), {19})},
        {"text field past the end", 126985, TextFrame({0x06, 0x01, 'A', 'B', 'C'})},
        {"text field up to the end, no location length", 126985, TextFrame({0x03, 0x01, 'A'})},
        {"location field past the end", 126985, TextFrame({0x02, 0x01, 0x04, 0x01, 'A'})},
    };
    // The decoded message is dropped, because only the exception matters here. The default branch
    // stands for the configuration, 126986.
    const auto parse = [](const CanRawMessage& raw) {
        switch (raw.pgn) {
            case 126983:
                NmeaAlertMessageParser().GetMessage(raw);
                break;
            case 126985:
                NmeaAlertTextMessageParser().GetMessage(raw);
                break;
            default:
                NmeaAlertConfigurationMessageParser().GetMessage(raw);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        // The source 0x31 is 49 in decimal, the form in which the log line gives it.
        EXPECT_THROW(parse(Raw(c.pgn, c.data, 0x31)), base::BadRawMessageException);
        EXPECT_EQ(logs.Count("Malformed alert", "WARNING"), 1u);
        EXPECT_EQ(logs.Count("from address 49 (" + std::to_string(c.data.size()) + " bytes)", "WARNING"), 1u);
    }
}

TEST(NmeaAlertParserTest, BuildsTheResponse) {
    NmeaAlertResponse response;
    response.destinationAddress = 35;  // the frame still goes to everyone
    response.typeAndCategory = 0x12;   // type 2, category 1
    response.alertSystem = 7;
    response.alertSubSystem = 9;
    response.alertId = 0x1234;
    response.dataSourceNetworkName = {1, 2, 3, 4, 5, 6, 7, 8};
    response.dataSourceInstance = 0x0A;
    response.dataSourceIndexSource = 0x0B;
    response.alertOccurrenceNumber = 0x0C;
    response.responseCommand = 0xF1;  // four bits are written

    // The type-and-category byte goes out as it stands, and of the response command 0xF1 only the
    // low four bits remain, giving 0x01 as the last byte.
    const std::unique_ptr<CanRawMessage> raw = NmeaAlertResponseMessageParser().GetRawMessage(response);
    EXPECT_EQ(raw->pgn, 126984u);
    EXPECT_EQ(raw->destinationAddress, 255);
    EXPECT_EQ(raw->transferMethod, CanRawMessage::kFastPacket);
    EXPECT_EQ(raw->priority, 2u);
    // An unset acknowledge NAME still takes its eight bytes, as zeros, so the length is always 16
    // + 8 + 1 = 25.
    EXPECT_EQ(raw->data, Concat(Head(), {0, 0, 0, 0, 0, 0, 0, 0, 0x01}));
    EXPECT_EQ(raw->data.size(), NmeaAlertResponse::kSize);

    // The acknowledging node's NAME, as its 8 wire bytes.
    response.acknowledgeSourceName = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
    EXPECT_EQ(NmeaAlertResponseMessageParser().GetRawMessage(response)->data,
              Concat(Head(), {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x01}));
}

TEST(NmeaAlertParserTest, EachParserTravelsOneWayOnly) {
    const CanRawMessage raw = Raw(126983, AlertFrame());
    // The alert, text and configuration parsers only read frames and the response parser only
    // builds them. The other direction throws instead of handing back an empty result that a
    // caller could mistake for a real one.
    EXPECT_THROW(NmeaAlertMessageParser().GetRawMessage(NmeaAlert{}), base::MessageParsingNotImplementedException);
    EXPECT_THROW(NmeaAlertTextMessageParser().GetRawMessage(NmeaAlertText{}),
                 base::MessageParsingNotImplementedException);
    EXPECT_THROW(NmeaAlertConfigurationMessageParser().GetRawMessage(NmeaAlertConfiguration{}),
                 base::MessageParsingNotImplementedException);
    EXPECT_THROW(NmeaAlertResponseMessageParser().GetMessage(raw), base::MessageParsingNotImplementedException);
}

TEST(IsoNameNumberTest, ReadsTheWireBytesLittleEndianAndBack) {
    const IsoNameBytes name = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    // The first wire byte is the least significant, so 0x08 at the front becomes the lowest byte
    // of the number.
    EXPECT_EQ(IsoNameToNumber(name), 0x0102030405060708ULL);
    EXPECT_EQ(IsoNameFromNumber(0x0102030405060708ULL), name);
    // High bytes at both ends and in the middle would expose a sign extension or a shift done in
    // too few bits, either of which would spoil neighbouring bytes.
    EXPECT_EQ(IsoNameFromNumber(IsoNameToNumber({0xFF, 0, 0x80, 1, 2, 3, 4, 0xFE})),
              (IsoNameBytes{0xFF, 0, 0x80, 1, 2, 3, 4, 0xFE}));
}

TEST(NmeaAlertParserTest, AnyFrameIsEitherDecodedOrRejected) {
    // Every length up to past the longest frame, with fillers that make the text lengths point
    // anywhere; run under the address sanitizer this also shows that no byte past the end is read.
    test::LogCapture logs;
    for (size_t size = 0; size <= 64; ++size) {
        for (const uint8_t fill : {0x00, 0x01, 0x02, 0x11, 0x2F, 0x7F, 0xFF}) {
            SCOPED_TRACE(std::to_string(size) + " bytes of " + std::to_string(fill));
            // The parentheses matter: they make size copies of fill, whereas braces would ask for
            // a list of two elements.
            const Bytes data(size, fill);
            // Only BadRawMessageException counts as a rejection. Any other exception escapes the
            // lambda and fails the test.
            const auto decodes = [&](auto parse) {
                try {
                    parse();
                    return true;
                } catch (const base::BadRawMessageException&) {
                    return false;
                }
            };
            EXPECT_EQ(decodes([&] { NmeaAlertMessageParser().GetMessage(Raw(126983, data)); }), size >= 28);
            EXPECT_EQ(decodes([&] { NmeaAlertConfigurationMessageParser().GetMessage(Raw(126986, data)); }),
                      size >= 17);
            // With a zero fill the text length is 0 and 18 bytes are enough. Otherwise both
            // lengths equal the fill, so the fields end at 17 + 2 * fill: for 0x11 that is 51, so
            // sizes 51 to 64 decode, and for 0x2F it is 111, which no size in the loop reaches.
            const bool textFits = size >= 18 && (fill == 0 || 17u + fill + fill <= size);
            EXPECT_EQ(decodes([&] { NmeaAlertTextMessageParser().GetMessage(Raw(126985, data)); }), textFits);
        }
    }
}

// ---- commands through the core's bus catalogue ---------------------------------------------------

class NmeaAlertCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        parsers = std::make_shared<ICommunicator::ParsingHandler>();
        RegisterN2kParsers(*parsers);
        commands = std::make_shared<ICommunicator::CommandHandler>(parsers);
        adapter = std::make_shared<test::FakeCoreApiAdapter>();
        serviceProvider = std::make_shared<ServiceProvider>(std::weak_ptr<ICommunicator>(),
                                                            std::weak_ptr<core::gateway::IQelCoreApiAdapter>());
        // This local ends with SetUp, so afterwards the fixture's members decide how long the
        // adapter and the service provider live. The tests that reset them depend on that.
        N2kCommandCollaborators collaborators;
        collaborators.coreAdapter = adapter;
        collaborators.serviceProvider = serviceProvider;
        RegisterN2kCommands(*commands, collaborators);
    }

    // After this call alerts are taken from the given address alone; the other arguments are the
    // same for every caller, and no test here checks them.
    void Announce(uint8_t address) { serviceProvider->CreateServiceProviderMessage(address, 5, 0xABCD, 1); }

    // The order alert, text, configuration is what the strings compared with Posted spell out. All
    // three frames carry the same head and differ in source only by the argument.
    void Receive(uint8_t source) {
        commands->HandleMessage(Raw(126983, AlertFrame(), source));
        commands->HandleMessage(Raw(126985, TextFrame({0x05, 0x01, 'A', 'B', 'C', 0x02, 0x01}), source));
        commands->HandleMessage(Raw(126986, ConfigurationFrame(), source));
    }

    // Which kinds were posted, in order: 'A' alert, 'T' text, 'C' configuration.
    std::string Posted() const {
        std::string kinds;
        for (const auto& message : adapter->posted) {
            if (std::dynamic_pointer_cast<msg::AlertBusUpdateMessage>(message)) {
                kinds += 'A';
            } else if (std::dynamic_pointer_cast<msg::AlertBusTextUpdateMessage>(message)) {
                kinds += 'T';
            } else if (std::dynamic_pointer_cast<msg::AlertBusConfigurationUpdateMessage>(message)) {
                kinds += 'C';
            } else {
                // An unexpected kind shows up as a question mark and fails the comparison instead
                // of going unnoticed.
                kinds += '?';
            }
        }
        return kinds;
    }

    std::shared_ptr<ICommunicator::ParsingHandler> parsers;
    std::shared_ptr<ICommunicator::CommandHandler> commands;
    std::shared_ptr<test::FakeCoreApiAdapter> adapter;
    std::shared_ptr<ServiceProvider> serviceProvider;
};

TEST_F(NmeaAlertCommandTest, TakesOnlyTheServiceProvidersAlerts) {
    struct Case {
        const char* name;
        bool announce;  // the provider at kProvider announced its service
        uint8_t source;
        const char* posted;
    };
    // A text or configuration needs only a source that matches the provider address, while an
    // alert also needs the service to be available. That is why address 0 gets "TC" through before
    // any announcement.
    const Case cases[] = {
        // Before any announcement the provider address is 0 and the service is not available.
        {"nothing announced, address 0", false, 0, "TC"},
        {"nothing announced, another address", false, kProvider, ""},
        {"announced, from the provider", true, kProvider, "ATC"},
        {"announced, from another address", true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh provider and adapter, or an earlier announcement and earlier
        // posts would carry over into the next one.
        SetUp();
        if (c.announce) {
            Announce(kProvider);
        }
        Receive(c.source);
        EXPECT_EQ(Posted(), c.posted);
    }
}

TEST_F(NmeaAlertCommandTest, TakesEveryAlertOnceTheServiceProviderIsGone) {
    // With no provider there is no address to compare, so even 0x51, which never announced
    // anything, gets all three messages through.
    serviceProvider.reset();
    Receive(0x51);
    EXPECT_EQ(Posted(), "ATC");
}

TEST_F(NmeaAlertCommandTest, PostsTheFieldsOfEachMessage) {
    Announce(kProvider);
    test::LogCapture logs;
    Receive(kProvider);
    EXPECT_EQ(logs.Messages("TRACE"), (std::vector<std::string>{"--NMEA ALERT--> Got nmea alert",
                                                               "--NMEA ALERT--> Got nmea alert TEXT!",
                                                               "--NMEA ALERT--> Got nmea alert configuration"}));
    // This has to be an ASSERT: the [0] lookups below would read past the end of an empty list if
    // a message were absent.
    ASSERT_EQ(Posted(), "ATC");

    const auto alert = adapter->PostedOf<msg::AlertBusUpdateMessage>()[0];
    EXPECT_TRUE(alert->requestId.empty());
    EXPECT_EQ(alert->alertId, 0x1234);
    EXPECT_EQ(alert->alertType, 2);
    EXPECT_EQ(alert->alertCategory, 1);
    EXPECT_EQ(alert->alertSystem, 7);
    EXPECT_EQ(alert->alertSubSystem, 9);
    // The parsed alert holds the NAME as eight bytes, the posted message as one number. The first
    // byte is the lowest, so 1 to 8 become 0x0807060504030201.
    EXPECT_EQ(alert->dataSourceNetworkName, 0x0807060504030201ULL);
    EXPECT_EQ(alert->dataSourceInstance, 0x0A);
    EXPECT_EQ(alert->dataSourceIndexSource, 0x0B);
    EXPECT_EQ(alert->alertOccurrenceNumber, 0x0C);
    // Byte 16 was 0x15: bits 0, 2 and 4.
    EXPECT_EQ(alert->temporarySilenceStatus, 1);
    EXPECT_EQ(alert->acknowledgeStatus, 0);
    EXPECT_EQ(alert->escalationStatus, 1);
    EXPECT_EQ(alert->temporarySilenceSupport, 0);
    EXPECT_EQ(alert->acknowledgeSupport, 1);
    EXPECT_EQ(alert->escalationSupport, 0);
    EXPECT_EQ(alert->reservedBytes, (std::array<uint8_t, 16>{}));
    EXPECT_EQ(alert->triggerConditionThresholdStatus, 0x5F);
    EXPECT_EQ(alert->alertPriority, 3);
    EXPECT_EQ(alert->alertState, 2);
    EXPECT_EQ(alert->sourceAddress, kProvider);

    const auto text = adapter->PostedOf<msg::AlertBusTextUpdateMessage>()[0];
    EXPECT_TRUE(text->requestId.empty());
    EXPECT_EQ(text->alertId, 0x1234);
    EXPECT_EQ(text->languageId, 19);
    // The text goes to the core as the raw field, still with its length byte and the byte after
    // it.
    EXPECT_EQ(text->alertTextDescription, (Bytes{0x05, 0x01, 'A', 'B', 'C'}));
    EXPECT_EQ(text->alertLocationTextDescription, (Bytes{0x02, 0x01}));

    const auto configuration = adapter->PostedOf<msg::AlertBusConfigurationUpdateMessage>()[0];
    EXPECT_TRUE(configuration->requestId.empty());
    EXPECT_EQ(configuration->alertId, 0x1234);
    EXPECT_EQ(configuration->alertControl, 2);  // 0x0E & 3
}

TEST_F(NmeaAlertCommandTest, EmptyTextsArePostedEmpty) {
    // Source 0 passes without an announcement, because the provider address is 0 until one
    // arrives. Any other source would be dropped here.
    commands->HandleMessage(Raw(126985, TextFrame({0x00}), 0));
    const auto texts = adapter->PostedOf<msg::AlertBusTextUpdateMessage>();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0]->alertTextDescription.empty());
    EXPECT_TRUE(texts[0]->alertLocationTextDescription.empty());
}

TEST_F(NmeaAlertCommandTest, ATwentyByteConfigurationReachesTheCore) {
    Announce(kProvider);
    Bytes data = ConfigurationFrame(0x01);
    // Cutting the 29 bytes to 20 keeps the control byte and three more, too few for the 32-bit
    // values.
    data.resize(20);
    commands->HandleMessage(Raw(126986, data));
    ASSERT_EQ(Posted(), "C");
    const auto configuration = adapter->PostedOf<msg::AlertBusConfigurationUpdateMessage>()[0];
    EXPECT_EQ(configuration->alertId, 0x1234);
    EXPECT_EQ(configuration->alertControl, 1);
}

TEST_F(NmeaAlertCommandTest, MalformedFramesPostNothing) {
    Announce(kProvider);
    test::LogCapture logs;
    // Each frame breaks its own rule: 27 bytes is one short of an alert, the text length 9 runs
    // past the two bytes present, and 16 bytes leave out the configuration's control byte.
    commands->HandleMessage(Raw(126983, Bytes(27, 0)));
    commands->HandleMessage(Raw(126985, TextFrame({0x09, 0x01})));
    commands->HandleMessage(Raw(126986, Bytes(16, 0)));
    EXPECT_EQ(Posted(), "");
    EXPECT_EQ(logs.Count("Malformed alert", "WARNING"), 3u);
    // The parser's exception does not leave HandleMessage; it ends as one error line per frame,
    // and the next frame is still handled.
    EXPECT_EQ(logs.Count("Error executing command", "ERROR"), 3u);
}

TEST_F(NmeaAlertCommandTest, NothingIsPostedOnceTheAdapterIsGone) {
    const std::weak_ptr<test::FakeCoreApiAdapter> gone = adapter;
    adapter.reset();
    test::LogCapture logs;
    Receive(0);
    EXPECT_TRUE(gone.expired());  // held weakly
    // From address 0 with nothing announced an alert is not posted even when the adapter lives,
    // yet it is traced, so the trace line says that a frame arrived and not that it was passed on.
    EXPECT_EQ(logs.Messages("TRACE").size(), 3u);  // every command ran
    EXPECT_TRUE(logs.Messages("ERROR").empty());
}

TEST(NmeaAlertCatalogueTest, EachAlertPgnHasItsParserAndTheResponseIsBuiltThroughTheRegistry) {
    ICommunicator::ParsingHandler parsers;
    RegisterN2kParsers(parsers);
    for (const uint32_t pgn : {126983u, 126984u, 126985u, 126986u}) {
        SCOPED_TRACE(pgn);
        // The count is asserted first because front() on an empty list is undefined. Exactly one
        // also rules out a parser registered twice, which would decode a frame twice.
        ASSERT_EQ(parsers.GetParsers(pgn).size(), 1u);
        EXPECT_EQ(parsers.GetParsers(pgn).front()->GetPgn(), pgn);
    }
    NmeaAlertResponse response;
    response.alertId = 7;
    // No PGN is given: the registry finds the parser from the type of the message, and 126984 in
    // the result shows that it chose the response's.
    const std::unique_ptr<CanRawMessage> raw = parsers.GetRawMessage(response);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->pgn, 126984u);
    EXPECT_EQ(raw->data.size(), 25u);
}

}  // namespace
}  // namespace qel::core::n2k
