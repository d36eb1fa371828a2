// The administration protocol's catalogue: every code has its parser, received frames read into
// their messages (and malformed ones fail the read), messages to send come out as the frames the
// page expects, and upload frames are taken apart by their layouts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/message_parsing_handler.h"
#include "base/message_parsing_not_implemented_exception.h"
#include "supervisor/ws/binary_upload_firmware_message.h"
#include "supervisor/ws/binary_upload_graphics_message.h"
#include "supervisor/ws/configuration/binary_upload_configuration_message.h"
#include "supervisor/ws/current_wifi_settings_message.h"
#include "supervisor/ws/ws_json_fields.h"
#include "supervisor/ws/ws_message_parsers.h"
#include "supervisor/ws/ws_raw_message.h"
#include "support/log_capture.h"

namespace qel::supervisor::ws {
namespace {

using nlohmann::json;

// Runs the parser catalogue with no socket and no Supervisor: text frames go through the JSON
// codec into a raw message, and a handler picks the parser filed under that message's code.
// Messages to send take the same path backwards, while upload frames go in as bytes and have a
// handler of their own. A read that fails gives null and an error line in the captured log, so the
// tests on bad input check both. Handlers and log belong to the fixture object, which the test
// framework builds anew for each test, so nothing carries over from one test to the next.
class CatalogueTest : public ::testing::Test {
public:
    // Registration has to come before any read or write, because the handlers hold no parsers
    // until these two calls have run.
    CatalogueTest() {
        RegisterTextParsers(_text);
        RegisterBinaryParsers(_binary);
    }

    // The message a received frame reads into; null when the read fails.
    template <typename TMessage>
    std::unique_ptr<TMessage> Read(const std::string& frame) {
        // EXPECT is used because the ASSERT macros only compile in functions returning void. After
        // a codec failure the read below therefore still runs, on whatever raw holds, and the
        // trace shows the frame.
        WsRawMessage raw;
        EXPECT_TRUE(WsRawMessageFromText(raw, frame)) << frame;
        // The code inside raw selects the parser and TMessage only says what to expect back. When
        // the parser throws, the caller gets null and the reason goes to the log.
        return _text.GetMessage<TMessage>(raw);
    }

    // The frame text of a message to send.
    template <typename TMessage>
    std::string Write(const TMessage& message) {
        const auto raw = _text.GetRawMessage(message);
        return raw ? WsRawMessageToText(*raw) : std::string("<none>");
    }

protected:
    // Protected is enough for this one, as test bodies call it on themselves. Read has to be
    // public because the lambdas in the case tables call it through a CatalogueTest reference,
    // which C++ forbids for a protected member of a base class.
    template <typename TMessage>
    std::unique_ptr<TMessage> ReadBinary(const std::vector<uint8_t>& frame) {
        // The first byte of the frame is its code: {1, 'P', 'K', 3, 4} goes to the parser filed
        // under 1, which keeps the other four bytes as data.
        return _binary.GetMessage<TMessage>(WsBinaryRawMessage(frame, nullptr));
    }

    // Text and binary codes overlap, so they need separate handlers: 3 is the log-in as text but a
    // configuration upload as binary.
    base::MessageParsingHandler<WsRawMessage> _text;
    base::MessageParsingHandler<WsBinaryRawMessage> _binary;
    ::qel::test::LogCapture _log;
};

// Looks only at how the handlers are filled; no message is read or written here.
TEST_F(CatalogueTest, EveryCodeHasOneParserOfItsClass) {
    // Kept by hand, in step with the text rows of the next test. A new message needs an entry in
    // both places, since a registered code that is missing from both would go unnoticed.
    const uint8_t textCodes[] = {0x01, 0x02, 0x03, 0x10, 0x11, 0x20, 0x21, 0x23, 0x30, 0x40, 0x41, 0x42, 0x43, 0x50,
                                 0x51, 0x60, 0x61, 0x70, 0x71, 0x72, 0x73, 0x74, 0x80, 0x90, 0x91, 0x92, 0x93};
    for (const uint8_t code : textCodes) {
        // Without the cast a uint8_t would be printed as a character, and codes such as 0x01 would
        // be unreadable in the trace.
        SCOPED_TRACE(static_cast<int>(code));
        // ASSERT rather than EXPECT, because the next line indexes the list and must not run when
        // it is empty. It also rejects a second parser filed under the same code.
        ASSERT_EQ(_text.GetParsers(code).size(), 1u);
        EXPECT_EQ(_text.GetParsers(code)[0]->GetPgn(), code);
    }
    for (const uint8_t code : {1, 2, 3}) {
        ASSERT_EQ(_binary.GetParsers(code).size(), 1u);
    }
    // An unused code gives an empty list and no exception. 0x22 is a gap between two used codes,
    // 0x00 and 4 lie just outside the used ranges.
    EXPECT_TRUE(_text.GetParsers(0x00).empty());
    EXPECT_TRUE(_text.GetParsers(0x22).empty());
    EXPECT_TRUE(_binary.GetParsers(4).empty());

}

// Brings together three statements of the same fact that live in different places: the code a
// message reports about itself, the code written in the table, and the class its parser produces.
struct Row {
    uint8_t type;
    uint32_t code;
    // A pointer, because std::type_info cannot be copied. The objects typeid refers to last as
    // long as the program, so it stays valid.
    const std::type_info* messageClass;
    bool binary;

    template <typename TMessage>
    static Row Of(uint32_t code, bool binary = false) {
        // The message is default-constructed only to ask for its code, so a class listed in the
        // table needs a default constructor and must know its code without further set-up.
        return {TMessage().GetType(), code, &typeid(TMessage), binary};
    }
};

// Catches a parser filed under the wrong number and a message class reporting a code other than
// its parser's, either of which would send frames to the wrong reader.
TEST_F(CatalogueTest, EveryClassNamesTheCodeOfItsRowAndItsParserIsFiledThere) {
    const Row rows[] = {
        Row::Of<ClientStartUpMessage>(0x01),
        Row::Of<AuthenticationModeMessage>(0x02),
        Row::Of<AuthenticateMessage>(0x03),
        Row::Of<ModeChangeMessage>(0x10),
        Row::Of<InfoMessage>(0x11),
        Row::Of<ChangeWifiSettingsMessage>(0x20),
        Row::Of<CurrentNetworkSettingsMessage>(0x21),
        Row::Of<ChangeEthernetSettingsMessage>(0x23),
        Row::Of<AdminPasswordChangeMessage>(0x30),
        Row::Of<GraphicsInfoMessage>(0x40),
        Row::Of<ResetGraphicsMessage>(0x41),
        Row::Of<FactoryResetMessage>(0x42),
        Row::Of<PreviousGraphicsInfoMessage>(0x43),
        Row::Of<UsbInfoMessage>(0x50),
        Row::Of<UsbUploadGraphicsMessage>(0x51),
        Row::Of<LicenseManifestMessage>(0x60),
        Row::Of<LicenseMessage>(0x61),
        Row::Of<FirmwareInfoMessage>(0x70),
        Row::Of<BinaryAckMessage>(0x71),
        Row::Of<BundleDebugPackageMessage>(0x72),
        Row::Of<DebugPackageResultMessage>(0x73),
        Row::Of<SetLogLevelMessage>(0x74),
        Row::Of<Configuration>(0x80),
        Row::Of<ConfigurationUnitInfoMessage>(0x90),
        Row::Of<ConfigurationReloadUnitsMessage>(0x91),
        Row::Of<ConfigurationSetUnitIdMessage>(0x92),
        Row::Of<ConfigurationUnsetMasterMessage>(0x93),
        Row::Of<BinaryUploadGraphicsMessage>(1, true),
        Row::Of<BinaryUploadFirmwareMessage>(2, true),
        Row::Of<BinaryUploadConfigurationMessage>(3, true),
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.messageClass->name());
        EXPECT_EQ(row.type, row.code);
        // Unlike operator[], at(0) throws when no parser is filed, so a missing registration shows
        // as a failed test and not as undefined behaviour.
        const std::type_info& parsed = row.binary ? _binary.GetParsers(row.code).at(0)->GetMessageType()
                                                  : _text.GetParsers(row.code).at(0)->GetMessageType();
        EXPECT_EQ(parsed, *row.messageClass);
    }
}

// JSON has no hexadecimal numbers, so the frames carry the codes in decimal: 32 is 0x20, 35 is
// 0x23 and 146 is 0x92.
TEST_F(CatalogueTest, ReceivedFramesReadIntoTheirMessages) {
    struct Case {
        std::string frame;
        // The fixture is handed in as an argument, so the lambdas capture nothing and messages of
        // different classes fit in one table.
        std::function<void(CatalogueTest&, const std::string&)> check;
    };
    const Case cases[] = {
        {R"({"messagetype":3,"username":"pelto","password":"p\u00e4ss"})",
         [](CatalogueTest& t, const std::string& f) {
             auto m = t.Read<AuthenticateMessage>(f);
             // Inside a lambda ASSERT leaves only that lambda, so the remaining cases still run.
             ASSERT_TRUE(m);
             EXPECT_EQ(m->username, "pelto");
             EXPECT_EQ(m->password, "p\xc3\xa4ss");
         }},
        {R"({"messagetype":32})",
         [](CatalogueTest& t, const std::string& f) {
             auto m = t.Read<ChangeWifiSettingsMessage>(f);
             ASSERT_TRUE(m);
             EXPECT_EQ(m->wifiMode, "DISABLED");
             // The joined string is empty only if all four parts are, so one comparison covers the
             // defaults of four fields.
             EXPECT_EQ(m->clientSsid + m->clientKey + m->hotspotSsid + m->hotspotKey, "");
             EXPECT_FALSE(m->clientSsidHidden);
         }},
        {R"({"messagetype":32,"wifimode":5,"clientssidhidden":"true","clientssid":7})",
         [](CatalogueTest& t, const std::string& f) {
             auto m = t.Read<ChangeWifiSettingsMessage>(f);
             ASSERT_TRUE(m);
             // In this message a field of the wrong type counts as absent: the number 5 leaves the
             // mode at DISABLED and the text "true" does not set the flag. The log-in is stricter
             // and fails on a wrong type.
             EXPECT_EQ(m->wifiMode, "DISABLED");
             EXPECT_EQ(m->clientSsid, "");
             EXPECT_FALSE(m->clientSsidHidden);
         }},
        {R"({"messagetype":32,"wifimode":"CLIENT","clientssid":"Boat","clientkey":"k","clientssidhidden":true,"hotspotssid":"H","hotspotkey":"hk"})",
         [](CatalogueTest& t, const std::string& f) {
             auto m = t.Read<ChangeWifiSettingsMessage>(f);
             ASSERT_TRUE(m);
             EXPECT_EQ(m->wifiMode, "CLIENT");
             EXPECT_EQ(m->clientSsid, "Boat");
             EXPECT_EQ(m->clientKey, "k");
             EXPECT_TRUE(m->clientSsidHidden);
             EXPECT_EQ(m->hotspotSsid, "H");
             EXPECT_EQ(m->hotspotKey, "hk");
         }},
        {R"({"messagetype":35})",
         [](CatalogueTest& t, const std::string& f) { EXPECT_EQ(t.Read<ChangeEthernetSettingsMessage>(f)->mode, 1); }},
        {R"({"messagetype":35,"mode":2.7})",
         [](CatalogueTest& t, const std::string& f) { EXPECT_EQ(t.Read<ChangeEthernetSettingsMessage>(f)->mode, 2); }},
        {R"({"messagetype":48,"password":""})",
         [](CatalogueTest& t, const std::string& f) {
             auto m = t.Read<AdminPasswordChangeMessage>(f);
             ASSERT_TRUE(m);
             // An empty password is a valid read. The parser asks only that the key is there and
             // holds a string.
             EXPECT_EQ(m->password, "");
         }},
        {R"({"messagetype":116,"logLevel":1})",
         [](CatalogueTest& t, const std::string& f) { EXPECT_EQ(t.Read<SetLogLevelMessage>(f)->logLevel, 1); }},
        {R"({"messagetype":146,"unit":{"serialNumber":5,"productCode":7}})",
         [](CatalogueTest& t, const std::string& f) {
             auto m = t.Read<ConfigurationSetUnitIdMessage>(f);
             ASSERT_TRUE(m);
             // Without newId the whole unit is ignored: the 5 and the 7 in the frame are not taken
             // over, and the three numbers stay 0.
             EXPECT_EQ(m->serialNumber + m->productCode + m->newId, 0u);
         }},
        {R"({"messagetype":146,"unit":{"serialNumber":5,"productCode":7,"newId":9}})",
         [](CatalogueTest& t, const std::string& f) {
             auto m = t.Read<ConfigurationSetUnitIdMessage>(f);
             ASSERT_TRUE(m);
             EXPECT_EQ(m->serialNumber, 5u);
             EXPECT_EQ(m->productCode, 7u);
             EXPECT_EQ(m->newId, 9u);
         }},
        {R"({"messagetype":146,"unit":{"serialNumber":true,"productCode":4294967297,"newId":3.9}})",
         [](CatalogueTest& t, const std::string& f) {
             auto m = t.Read<ConfigurationSetUnitIdMessage>(f);
             ASSERT_TRUE(m);
             // Numbers are converted, not range-checked: true becomes 1, 4294967297 is 2^32 + 1
             // and keeps its low 32 bits, 1, and 3.9 is cut to 3.
             EXPECT_EQ(m->serialNumber, 1u);
             EXPECT_EQ(m->productCode, 1u);
             EXPECT_EQ(m->newId, 3u);
         }},
        {R"({"messagetype":146,"unit":"not an object"})",
         [](CatalogueTest& t, const std::string& f) { EXPECT_EQ(t.Read<ConfigurationSetUnitIdMessage>(f)->newId, 0u); }},
        {R"({"messagetype":147,"unitInfo":{}})",
         [](CatalogueTest& t, const std::string& f) {
             // An empty object is enough, as only the presence of the key is required; a frame
             // without it fails the read.
             EXPECT_EQ(t.Read<ConfigurationUnsetMasterMessage>(f)->unitInfo, json::object());
         }},
        {R"({"messagetype":97,"package":"zlib"})",
         [](CatalogueTest& t, const std::string& f) { EXPECT_EQ(t.Read<LicenseMessage>(f)->package, "zlib"); }},
        {R"({"messagetype":128,"command":"start","units":[1,2]})",
         [](CatalogueTest& t, const std::string& f) {
             // The frame is kept whole, its messagetype included, so the comparison is with the
             // parsed frame itself.
             EXPECT_EQ(t.Read<Configuration>(f)->configuration, json::parse(f));
         }},
        {R"({"messagetype":65,"anything":1})",
         [](CatalogueTest& t, const std::string& f) { EXPECT_TRUE(t.Read<ResetGraphicsMessage>(f)); }},
        {R"({"messagetype":66})",
         [](CatalogueTest& t, const std::string& f) { EXPECT_TRUE(t.Read<FactoryResetMessage>(f)); }},
        {R"({"messagetype":81})",
         [](CatalogueTest& t, const std::string& f) { EXPECT_TRUE(t.Read<UsbUploadGraphicsMessage>(f)); }},
        {R"({"messagetype":114})",
         [](CatalogueTest& t, const std::string& f) { EXPECT_TRUE(t.Read<BundleDebugPackageMessage>(f)); }},
        {R"({"messagetype":145})",
         [](CatalogueTest& t, const std::string& f) { EXPECT_TRUE(t.Read<ConfigurationReloadUnitsMessage>(f)); }},
        // Codes are taken by their low 8 bits: 259 is the log-in.
        {R"({"messagetype":259,"username":"u","password":"p"})",
         [](CatalogueTest& t, const std::string& f) { EXPECT_EQ(t.Read<AuthenticateMessage>(f)->username, "u"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        c.check(*this, c.frame);
    }
    // The log is not cleared between cases, so this one count covers every read above.
    EXPECT_EQ(_log.Count("Error calling GetMessage()"), 0u);
}

TEST_F(CatalogueTest, MalformedFramesFailTheReadWithTheReason) {
    struct Case {
        std::string frame;
        std::function<bool(CatalogueTest&, const std::string&)> read;
        // Follows the fixed prefix of the log line directly, so it has to match from the very
        // start of the reason.
        std::string reason;
    };
    // Reducing the outcome to a bool lets reads of different message classes share one table.
    const auto login = [](CatalogueTest& t, const std::string& f) { return t.Read<AuthenticateMessage>(f) != nullptr; };
    const Case cases[] = {
        {R"({"messagetype":3,"username":"pelto"})", login, "key 'password' not found"},
        {R"({"messagetype":3,"username":5,"password":"p"})", login, "type must be string, but is number"},
        {R"({"messagetype":3,"username":"u","password":null})", login, "type must be string, but is null"},
        {R"({"messagetype":48,"password":true})",
         [](CatalogueTest& t, const std::string& f) { return t.Read<AdminPasswordChangeMessage>(f) != nullptr; },
         "type must be string, but is boolean"},
        {R"({"messagetype":35,"mode":true})",
         [](CatalogueTest& t, const std::string& f) { return t.Read<ChangeEthernetSettingsMessage>(f) != nullptr; },
         "type must be number, but is boolean"},
        {R"({"messagetype":116,"logLevel":true})",
         [](CatalogueTest& t, const std::string& f) { return t.Read<SetLogLevelMessage>(f) != nullptr; },
         "type must be number, but is boolean"},
        {R"({"messagetype":116})",
         [](CatalogueTest& t, const std::string& f) { return t.Read<SetLogLevelMessage>(f) != nullptr; },
         "key 'logLevel' not found"},
        {R"({"messagetype":146,"unit":{"serialNumber":"5","productCode":7,"newId":9}})",
         [](CatalogueTest& t, const std::string& f) { return t.Read<ConfigurationSetUnitIdMessage>(f) != nullptr; },
         "type must be number, but is string"},
        {R"({"messagetype":147})",
         [](CatalogueTest& t, const std::string& f) { return t.Read<ConfigurationUnsetMasterMessage>(f) != nullptr; },
         "key 'unitInfo' not found"},
        {R"({"messagetype":97,"package":["zlib"]})",
         [](CatalogueTest& t, const std::string& f) { return t.Read<LicenseMessage>(f) != nullptr; },
         "type must be string, but is array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        // Needed because reasons repeat: the mode and logLevel cases expect the same text, and a
        // line left by the first would satisfy the second.
        _log.Clear();
        EXPECT_FALSE(c.read(*this, c.frame));
        EXPECT_TRUE(_log.Contains("Error calling GetMessage() on specific message parser: " + c.reason, "ERROR"))
            << ::testing::PrintToString(_log.Messages());
    }
}

// The exact text comparisons work because nlohmann::json keeps object keys sorted and writes them
// alphabetically, whatever order the parser sets them in. Where the expected JSON is spread over
// several lines, both sides are parsed first.
TEST_F(CatalogueTest, MessagesToSendComeOutAsThePageExpects) {
    ClientStartUpMessage startUp;
    startUp.hasWifi = true;
    startUp.hasXnet = true;
    AuthenticationModeMessage authenticated;
    authenticated.authenticated = true;
    ModeChangeMessage mode;
    mode.mode = 4;
    InfoMessage info;
    info.infoCode = 0x40;
    InfoMessage failure;
    failure.infoCode = 0x11;
    failure.payload = "Upload failed.";
    failure.payloadAdditional = "bad zip";
    GraphicsInfoMessage noGraphics;
    GraphicsInfoMessage graphics;
    graphics.graphicsInfo = json{{"projectTitle", "Yacht"}, {"version", {1, 2}}};
    PreviousGraphicsInfoMessage previous;
    UsbInfoMessage usb;
    usb.values[0] = "true";
    usb.values[19] = "cfg";
    LicenseManifestMessage licenses;
    licenses.licenseList = json{{"licenses", json::array({json{{"package", "zlib"}}})}, {"other", 1}};
    LicenseMessage license;
    license.package = "zlib";
    license.licenseText = "text";
    license.fullLicenseLoaded = "1";
    FirmwareInfoMessage firmware;
    firmware.modelName = "M";
    firmware.supportedTargetPlatformVersion = "2";
    DebugPackageResultMessage debug;
    debug.result = 1;
    Configuration configuration;
    // The 9 is planted to collide with the code the server sets itself.
    configuration.configuration = json{{"status", "ok"}, {"messageType", 9}};
    ConfigurationUnitInfoMessage unit;
    unit.unitInfo = json{{"unitDetail", {{"unitId", 3}}}};
    CurrentNetworkSettingsMessage network;
    network.wifiMode = "HOTSPOT";
    network.hotspotKey = "k";
    network.xnet2Enabled = true;

    EXPECT_EQ(Write(startUp),
              R"({"hasFirmwareUpdate":false,"hasUsb":false,"hasWifi":true,"hasXnet":true,"messageType":1})");
    EXPECT_EQ(Write(authenticated), R"({"isAuthenticated":true,"messageType":2})");
    EXPECT_EQ(Write(mode), R"({"messageType":16,"mode":4})");
    EXPECT_EQ(Write(info), R"({"infoMessage":64,"messageType":17,"payload":"","payloadAdditional":""})");
    EXPECT_EQ(Write(failure),
              R"({"infoMessage":17,"messageType":17,"payload":"Upload failed.","payloadAdditional":"bad zip"})");
    // Graphics that were never set are sent as an explicit null; the key is not left out.
    EXPECT_EQ(Write(noGraphics), R"({"graphicsInfo":null,"messageType":64})");
    EXPECT_EQ(Write(graphics), R"({"graphicsInfo":{"projectTitle":"Yacht","version":[1,2]},"messageType":64})");
    EXPECT_EQ(Write(previous), R"({"messageType":67,"previousGraphicsInfo":null})");
    const json usbFrame = json::parse(Write(usb));
    // Twenty values and messageType make 21 keys. Values are matched to keys by position: index 0
    // comes out as usbMounted and index 19 as graphicsTargetConfiguration, so reordering them
    // changes what the page reads.
    EXPECT_EQ(usbFrame.size(), 21u);
    EXPECT_EQ(usbFrame["usbMounted"], "true");
    EXPECT_EQ(usbFrame["graphicsTargetConfiguration"], "cfg");
    EXPECT_EQ(usbFrame["graphicsExportGuid"], "");
    // Only the "licenses" entry of the list is sent; "other" is dropped.
    EXPECT_EQ(Write(licenses), R"({"licenses":[{"package":"zlib"}],"messageType":96})");
    EXPECT_EQ(Write(license),
              R"({"fullLicenseLoaded":"1","licenseText":"text","messageType":97,"package":"zlib"})");
    EXPECT_EQ(json::parse(Write(firmware)),
              json::parse(R"({"currentApplicationSoftwareVersion":"","currentFirmwareImageVersion":"",
                  "currentProtocolVersion":"","modelName":"M","supportedTargetPlatformVersion":"2",
                  "supportedTargetPlatformVersionMax":"","supportedTargetPlatformVersionMin":"","messageType":112})"));
    // The result travels under the key "type", not under the name of the field.
    EXPECT_EQ(Write(debug), R"({"messageType":115,"type":1})");
    // The server's code replaces one the payload already holds.
    EXPECT_EQ(Write(configuration), R"({"messageType":128,"status":"ok"})");
    // The keys of unitInfo are lifted to the top level beside messageType, whereas graphicsInfo
    // above stays nested under its own key.
    EXPECT_EQ(Write(unit), R"({"messageType":144,"unitDetail":{"unitId":3}})");
    EXPECT_EQ(json::parse(Write(network)),
              json::parse(R"({"wifimode":"HOTSPOT","clientssid":"","clientkey":"","clientssidhidden":false,
                  "hotspotssid":"","hotspotkey":"k","wifiipaddress":"","ethernetipaddress":"","ethernetmode":"",
                  "xnet2enabled":true,"messageType":33})"));
}

TEST_F(CatalogueTest, WhatCannotBeWrittenIsNotSent) {
    LicenseManifestMessage noList;
    noList.licenseList = json{{"other", 1}};
    // A list without "licenses" leaves nothing to send, so no raw message is built at all.
    EXPECT_EQ(Write(noList), "<none>");

    InfoMessage badText;
    // The bytes ff and fe never occur in valid UTF-8, so the JSON writer rejects the text. That
    // happens one step later than for the missing list, hence the empty string and a logged error.
    badText.payload = std::string("\xff\xfe", 2);
    EXPECT_EQ(Write(badText), "");
    EXPECT_TRUE(_log.Contains("Cannot write message of type 17", "ERROR"));

    // Non-ASCII text is written as it is.
    InfoMessage umlaut;
    umlaut.payload = "\xc3\xa4";
    // An ordinary literal with escaped quotes, since a raw string would leave \xc3\xa4 as plain
    // characters instead of two bytes.
    EXPECT_EQ(Write(umlaut), "{\"infoMessage\":0,\"messageType\":17,\"payload\":\"\xc3\xa4\",\"payloadAdditional\":\"\"}");
}

// The parsers are called directly so that the exception itself can be seen; going through the
// handler, a failed read would end as null and a log line.
TEST_F(CatalogueTest, DirectionsNeverTravelledRaise) {
    const auto network = _text.GetParsers(0x21)[0];
    // The handler hands out parsers by their base type. The cast gives null if another class is
    // filed under 0x21, and the ASSERT then stops before it is dereferenced.
    const auto* parser = dynamic_cast<const CurrentWifiSettingsMessageParser*>(network.get());
    ASSERT_NE(parser, nullptr);
    try {
        parser->GetMessage(WsRawMessage(0x21));
        FAIL() << "no exception";
    } catch (const base::MessageParsingNotImplementedException& e) {
        // rfind with start 0 returns 0 only if the text begins with the prefix. The prefix ends
        // before the line number, so edits to the parser's source do not break the test.
        EXPECT_EQ(std::string(e.what()).rfind("EXCEPTION: , file supervisor/ws/current_wifi_settings_message line ", 0),
                  0u);
        EXPECT_NE(std::string(e.what()).find("function GetMessage"), std::string::npos);
    }
    EXPECT_THROW(BinaryUploadGraphicsMessageParser().GetRawMessage(BinaryUploadGraphicsMessage()),
                 base::MessageParsingNotImplementedException);
    EXPECT_THROW(BinaryUploadFirmwareMessageParser().GetRawMessage(BinaryUploadFirmwareMessage()),
                 base::MessageParsingNotImplementedException);
    EXPECT_THROW(BinaryUploadConfigurationMessageParser().GetRawMessage(BinaryUploadConfigurationMessage()),
                 base::MessageParsingNotImplementedException);
    // An incoming message is never built for sending.
    EXPECT_EQ(Write(AuthenticateMessage()), "<none>");
}

TEST_F(CatalogueTest, UploadFramesAreTakenApartByTheirLayouts) {
    // A frame of nothing but its code is valid and gives empty data, not a failed read.
    auto graphics = ReadBinary<BinaryUploadGraphicsMessage>({1});
    ASSERT_TRUE(graphics);
    EXPECT_TRUE(graphics->data.empty());
    graphics = ReadBinary<BinaryUploadGraphicsMessage>({1, 'P', 'K', 3, 4});
    EXPECT_EQ(graphics->data, (std::vector<uint8_t>{'P', 'K', 3, 4}));

    auto configuration = ReadBinary<BinaryUploadConfigurationMessage>({3});
    ASSERT_TRUE(configuration);
    EXPECT_TRUE(configuration->data.empty());
    EXPECT_EQ(configuration->length, 0u);
    configuration = ReadBinary<BinaryUploadConfigurationMessage>({3, '<', 'x', '>'});
    // The length counts the data without the code byte: 3 for a frame of 4 bytes.
    EXPECT_EQ(configuration->length, 3u);

    // The header takes 17 bytes, its numbers lowest byte first: the code 2, eight bytes giving 1,
    // four bytes 78 56 34 12 giving 0x12345678, and four of ff. Nothing follows, so data is empty.
    std::vector<uint8_t> firmware = {2, 1, 0, 0, 0, 0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0xff, 0xff, 0xff, 0xff};
    auto parsed = ReadBinary<BinaryUploadFirmwareMessage>(firmware);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->firstHeaderValue, 1u);
    EXPECT_EQ(parsed->secondHeaderValue, 0x12345678u);
    EXPECT_EQ(parsed->thirdHeaderValue, 0xffffffffu);
    EXPECT_TRUE(parsed->data.empty());
    // Byte 8 is the highest byte of the first number, so 0x80 there sets bit 63 and gives
    // 0x8000000000000001. This would fail if the value were assembled in 32 bits. The 9 appended
    // next is the first byte past the header.
    firmware[8] = 0x80;
    firmware.push_back(9);
    parsed = ReadBinary<BinaryUploadFirmwareMessage>(firmware);
    EXPECT_EQ(parsed->firstHeaderValue, 0x8000000000000001u);
    EXPECT_EQ(parsed->data, std::vector<uint8_t>{9});

    // Cuts the 18 bytes to 16, one short of the header, so the last number is incomplete and the
    // frame has to be refused.
    firmware.resize(16);
    EXPECT_FALSE(ReadBinary<BinaryUploadFirmwareMessage>(firmware));
    EXPECT_TRUE(_log.Contains("firmware upload frame of 16 bytes is shorter than its header", "ERROR"));
}

// Numbers and booleans are accepted as codes and reduced to 8 bits: 48.9 gives 48, -1 gives 255,
// and 1e300, far outside any integer type, gives 0. A frame without the key, even one that is not
// an object, is accepted with code 0, but a string or null as the code is refused.
TEST_F(CatalogueTest, FrameCodecTakesTheTypeCodeAndKeepsThePayload) {
    struct Case {
        std::string text;
        bool accepted;
        uint8_t type;
    };
    const Case cases[] = {
        {R"({"messagetype":3})", true, 3},
        {R"({"messagetype":259})", true, 3},
        {R"({"messagetype":true})", true, 1},
        {R"({"messagetype":false})", true, 0},
        {R"({"messagetype":48.9})", true, 48},
        {R"({"messagetype":-1})", true, 255},
        {R"({"messagetype":1e300})", true, 0},
        {R"({"other":1})", true, 0},
        {R"([3])", true, 0},
        {R"({"messagetype":"3"})", false, 0},
        {R"({"messagetype":null})", false, 0},
        {R"({"messagetype":3} trailing)", false, 0},
        {R"({"messagetype":3,"password":"secret)", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Declared inside the loop so that a refused frame cannot show the code of the case before
        // it.
        WsRawMessage raw;
        EXPECT_EQ(WsRawMessageFromText(raw, c.text), c.accepted);
        // Checked for refused frames too: their code must still be 0.
        EXPECT_EQ(raw.type, c.type);
        if (c.accepted) {
            // The payload is the complete parsed frame, with messagetype still in it, and may be
            // an array, as for [3].
            EXPECT_EQ(raw.payload, json::parse(c.text));
        }
    }
    // The reason of a parse error names the position, never the text with its password.
    for (const std::string& message : _log.Messages("ERROR")) {
        EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    }
}

TEST_F(CatalogueTest, MaskedFrameHidesPasswordsAndKeysAtAnyDepth) {
    const json frame = json::parse(
        R"({"messagetype":32,"password":"p","hotspotkey":"h","clientkey":"c","clientssid":"Boat","nested":{"password":"x","list":[{"clientkey":"y"}]}})");
    const std::string masked = MaskedFrameText(frame);
    // The values are searched for with their quotes, as a bare p or h would also match letters
    // inside key names such as "password". The x and y lie in a nested object and in a list within
    // it.
    for (const char* secret : {"\"p\"", "\"h\"", "\"c\"", "\"x\"", "\"y\""}) {
        EXPECT_EQ(masked.find(secret), std::string::npos) << masked;
    }
    EXPECT_NE(masked.find("\"clientssid\":\"Boat\""), std::string::npos);
    // The mask is five asterisks even for this one-letter password, so it does not give away the
    // length. The network name above stays readable because only passwords and keys are replaced.
    EXPECT_NE(masked.find("\"password\":\"*****\""), std::string::npos);
}

}  // namespace
}  // namespace qel::supervisor::ws
