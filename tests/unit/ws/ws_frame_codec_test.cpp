/*
 * Pins down the translation between JSON text frames and `WsRawMessage` in both directions. Two
 * parameterised tests run tables of frames through `JsonToBinary` and `GetDataToSend` and compare
 * the result, the message fields and the single error line of a refusal. The plain tests after
 * them cover what a table shows badly: the full range of types, the size limit, the result codes
 * of `BinaryToJson`, a round trip and the message key. Where log lines matter, the capture is
 * created before the codec is called.
 */
#include "base/message_key.h"
#include "core/ws/ws_raw_message.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace qel::core::ws {
namespace {

using Bytes = std::vector<uint8_t>;

// These texts are compared as prefixes, so detail that follows them in the log does not matter.
// Their spaces do, including those at the start and end of `kNotBytes`.
constexpr const char* kCodecParseError = "Error parsing json in WsRawMessage: ";
constexpr const char* kMissingKeys = "Message from web-client did not contain all json strings";
constexpr const char* kNotBytes = " Web socket data package doesn't only contain uint8_t  ";
constexpr const char* kTypeNotNumber = "Message from web-client has a messagetype or messagecmd that is not a number";

// --- Received frames --------------------------------------------------------------------------

struct ReceivedCase {
    const char* name;
    std::string text;
    bool accepted;
    // For a refused frame the type and command are expected as 0 and the data as empty, the state
    // of a reset message.
    uint8_t type;
    uint8_t cmd;
    Bytes data;
    // Null for accepted frames, where it is not read.
    const char* errorLine;  // the one error line of a refused frame
};

class ReceivedFrameTest : public ::testing::TestWithParam<ReceivedCase> {};

// Runs once for each table entry and checks the same fields for accepted and refused frames, so a
// refusal has to leave a defined state as well.
TEST_P(ReceivedFrameTest, FillsOrRefusesTheMessage) {
    const ReceivedCase& c = GetParam();
    qel::test::LogCapture log;
    WsRawMessage raw;
    // A message already filled is reset, so a refused frame cannot leave old content behind.
    raw.messagetype = 0x99;
    raw.messagecmd = 9;
    raw.data = {1, 2, 3};

    EXPECT_EQ(raw.JsonToBinary(c.text), c.accepted);
    EXPECT_EQ(raw.messagetype, c.type);
    EXPECT_EQ(raw.messagecmd, c.cmd);
    EXPECT_EQ(raw.data, c.data);
    // Holds for accepted frames too: extra data in a received frame is ignored, as the entry
    // OtherMembersIgnored shows.
    EXPECT_TRUE(raw.extradata.is_null());
    if (c.accepted) {
        EXPECT_TRUE(log.Messages("ERROR").empty());
    } else {
        // Stops the test unless there is exactly one error, because the next line reads the first
        // element.
        ASSERT_EQ(log.Messages("ERROR").size(), 1u);
        // `rfind` with position 0 can match only at the start, so a result of 0 means that the
        // line begins with the expected text.
        EXPECT_EQ(log.Messages("ERROR")[0].rfind(c.errorLine, 0), 0u) << log.Messages("ERROR")[0];
    }
}

// All four keys must be present, but the value of "size" is not compared with the data. 300
// becomes 300 - 256 = 44, and type 337.7 is cut to 337 = 0x151 and keeps 0x51. Object data is read
// in sorted key order, so b:2, a:1 gives 1, 2. One bad element refuses the whole frame. Each name
// becomes part of a test name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Codec, ReceivedFrameTest,
    ::testing::Values(
        ReceivedCase{"Plain", R"({"data":[],"messagecmd":3,"messagetype":49,"size":0})", true, 0x31, 3, {}, nullptr},
        ReceivedCase{"SizeIsNotRead", R"({"messagetype":128,"messagecmd":0,"size":5,"data":[]})", true, 0x80, 0, {},
                     nullptr},
        ReceivedCase{"NumbersBecomeBytes", R"({"data":[300,1.9,true],"messagecmd":0,"messagetype":17,"size":3})",
                     true, 17, 0, {44, 1, 1}, nullptr},
        // Integers keep their low 8 bits; floats are cut toward zero and saturate at 0 and 2^32-1.
        ReceivedCase{"IntegerAndFloatLimits",
                     R"({"data":[-1,256,-0.5,4294967296.0,1e300,-1e300,255.99,false,18446744073709551615],)"
                     R"("messagecmd":0,"messagetype":17,"size":0})",
                     true, 17, 0, {255, 0, 0, 255, 255, 0, 255, 0, 255}, nullptr},
        ReceivedCase{"TypeAndCommandConvertedAlike", R"({"data":[],"messagecmd":true,"messagetype":337.7,"size":0})",
                     true, 0x51, 1, {}, nullptr},
        ReceivedCase{"ObjectDataInKeyOrder", R"({"data":{"b":2,"a":1},"messagecmd":0,"messagetype":17,"size":2})",
                     true, 17, 0, {1, 2}, nullptr},
        ReceivedCase{"SingleNumberData", R"({"data":7,"messagecmd":0,"messagetype":17,"size":1})", true, 17, 0,
                     {7}, nullptr},
        ReceivedCase{"NullData", R"({"data":null,"messagecmd":0,"messagetype":17,"size":0})", true, 17, 0, {},
                     nullptr},
        ReceivedCase{"OtherMembersIgnored",
                     R"({"data":[1],"messagecmd":2,"messagetype":96,"size":1,"extradata":{"x":1},"more":[]})", true,
                     0x60, 2, {1}, nullptr},
        ReceivedCase{"TextInData", R"({"data":[1,"2"],"messagecmd":0,"messagetype":17,"size":2})", false, 0, 0, {},
                     kNotBytes},
        ReceivedCase{"NullInData", R"({"data":[1,null],"messagecmd":0,"messagetype":17,"size":2})", false, 0, 0,
                     {}, kNotBytes},
        ReceivedCase{"ArrayInData", R"({"data":[[1]],"messagecmd":0,"messagetype":17,"size":1})", false, 0, 0, {},
                     kNotBytes},
        ReceivedCase{"TextAsData", R"({"data":"1","messagecmd":0,"messagetype":17,"size":1})", false, 0, 0, {},
                     kNotBytes},
        ReceivedCase{"KeySpelledOtherwise", R"({"messageType":17,"messagecmd":0,"size":0,"data":[]})", false, 0, 0,
                     {}, kMissingKeys},
        ReceivedCase{"SizeMissing", R"({"data":[],"messagecmd":0,"messagetype":17})", false, 0, 0, {},
                     kMissingKeys},
        ReceivedCase{"DataMissing", R"({"messagecmd":0,"messagetype":17,"size":0})", false, 0, 0, {}, kMissingKeys},
        ReceivedCase{"ArrayFrame", R"([{"data":[],"messagecmd":0,"messagetype":17,"size":0}])", false, 0, 0, {},
                     kMissingKeys},
        ReceivedCase{"NumberFrame", "17", false, 0, 0, {}, kMissingKeys},
        ReceivedCase{"TypeAsText", R"({"data":[1],"messagecmd":0,"messagetype":"17","size":1})", false, 0, 0, {},
                     kTypeNotNumber},
        ReceivedCase{"CommandNull", R"({"data":[1],"messagecmd":null,"messagetype":17,"size":1})", false, 0, 0, {},
                     kTypeNotNumber},
        ReceivedCase{"Truncated", R"({"data":[1,2],"messagecmd":0,"messagetype":17,)", false, 0, 0, {},
                     kCodecParseError},
        ReceivedCase{"Empty", "", false, 0, 0, {}, kCodecParseError},
        ReceivedCase{"NotJson", "hello", false, 0, 0, {}, kCodecParseError},
        ReceivedCase{"InvalidUtf8", "{\"data\":[],\"messagecmd\":0,\"messagetype\":17,\"size\":0,\"x\":\"\xff\"}",
                     false, 0, 0, {}, kCodecParseError}),
    [](const ::testing::TestParamInfo<ReceivedCase>& info) { return std::string(info.param.name); });

// --- Sent frames ------------------------------------------------------------------------------

struct SentCase {
    const char* name;
    uint8_t type;
    uint8_t cmd;
    Bytes data;
    // Null, an empty object and an empty array all mean that no "extradata" member is written.
    nlohmann::json extradata;
    std::optional<std::string> text;  // nothing: refused
    const char* errorLine;            // the one error line of a refused message
};

class SentFrameTest : public ::testing::TestWithParam<SentCase> {};

// Compares the complete text, so key order and the absence of spaces are part of what is tested.
TEST_P(SentFrameTest, WritesTheExactFrameOrNothing) {
    const SentCase& c = GetParam();
    qel::test::LogCapture log;
    WsRawMessage raw(c.type, c.cmd);
    raw.data = c.data;
    raw.extradata = c.extradata;

    // Both sides are optionals, and two empty ones are equal, so this one check covers frames that
    // are written and frames that are refused.
    EXPECT_EQ(raw.GetDataToSend(), c.text);
    if (c.text) {
        EXPECT_TRUE(log.Messages("ERROR").empty());
    } else {
        ASSERT_EQ(log.Messages("ERROR").size(), 1u);
        EXPECT_EQ(log.Messages("ERROR")[0].rfind(c.errorLine, 0), 0u) << log.Messages("ERROR")[0];
    }
}

// The four fixed keys come in alphabetical order and "extradata" is appended after them; inside it
// the keys are sorted at each level. `Bytes(0x10000, 1)` needs its parentheses to mean 65536 bytes
// of value 1, one more than fits; braces would make it a list of two values. Type 0x11 is accepted
// when received but refused here.
INSTANTIATE_TEST_SUITE_P(
    Codec, SentFrameTest,
    ::testing::Values(
        SentCase{"Plain", 0x10, 0, {1, 2, 3}, nullptr, R"({"data":[1,2,3],"messagecmd":0,"messagetype":16,"size":3})",
                 nullptr},
        SentCase{"EmptyData", 0x30, 5, {}, nullptr, R"({"data":[],"messagecmd":5,"messagetype":48,"size":0})",
                 nullptr},
        SentCase{"FullByteRange", 0x52, 255, {0, 255, 128}, nullptr,
                 R"({"data":[0,255,128],"messagecmd":255,"messagetype":82,"size":3})", nullptr},
        SentCase{"ExtraDataAfterSizeKeysSorted", 0x30, 6, {}, nlohmann::json{{"b", "x"}, {"a", "y"}},
                 R"({"data":[],"messagecmd":6,"messagetype":48,"size":0,"extradata":{"a":"y","b":"x"}})", nullptr},
        SentCase{"NestedExtraDataCompact", 0x30, 6, {9}, nlohmann::json::parse(R"({"z":{"d":[1, 2],"c":null},"k":1.5})"),
                 R"({"data":[9],"messagecmd":6,"messagetype":48,"size":1,"extradata":{"k":1.5,"z":{"c":null,"d":[1,2]}}})",
                 nullptr},
        SentCase{"NonAsciiNotEscaped", 0x30, 6, {}, nlohmann::json{{"t", "\xc3\xa9\xe2\x82\xac"}},
                 "{\"data\":[],\"messagecmd\":6,\"messagetype\":48,\"size\":0,\"extradata\":{\"t\":\"\xc3\xa9\xe2\x82\xac\"}}",
                 nullptr},
        SentCase{"EmptyObjectNotWritten", 0x70, 1, {}, nlohmann::json::object(),
                 R"({"data":[],"messagecmd":1,"messagetype":112,"size":0})", nullptr},
        SentCase{"EmptyArrayNotWritten", 0x70, 1, {}, nlohmann::json::array(),
                 R"({"data":[],"messagecmd":1,"messagetype":112,"size":0})", nullptr},
        SentCase{"InvalidUtf8Refused", 0x30, 6, {}, nlohmann::json{{"t", "\xff"}}, std::nullopt,
                 "JSON parser failure: "},
        SentCase{"ReceiveOnlyTypeRefused", 0x11, 0, {1, 2, 3, 4, 5}, nullptr, std::nullopt,
                 "Invalid type was used upstreams from the CAN side:0x11"},
        SentCase{"UnknownTypeRefused", 0x99, 0, {}, nullptr, std::nullopt,
                 "Invalid type was used upstreams from the CAN side:0x99"},
        SentCase{"TooMuchData", 0x10, 0, Bytes(0x10000, 1), nullptr, std::nullopt, "Web message of type 0x10"}),
    [](const ::testing::TestParamInfo<SentCase>& info) { return std::string(info.param.name); });

// Checks the predicate and the actual sending for each of the 256 types, so the two cannot drift
// apart. A new type for the pages has to be added to this list.
TEST(WsFrameCodecTest, OnlyTheTypesForThePagesAreSent) {
    const std::vector<int> sendable = {0x10, 0x20, 0x22, 0x30, 0x31, 0x40, 0x51, 0x52, 0x60, 0x70};
    // The counter is an int because a `uint8_t` could not exceed 0xFF and the loop would not end.
    for (int type = 0; type <= 0xFF; ++type) {
        const bool expected = std::find(sendable.begin(), sendable.end(), type) != sendable.end();
        EXPECT_EQ(WsRawMessage::IsSendableType(static_cast<uint8_t>(type)), expected) << type;
        EXPECT_EQ(WsRawMessage(static_cast<uint8_t>(type), 1).GetDataToSend().has_value(), expected) << type;
    }
}

// Counterpart of the TooMuchData entry: 65535 bytes still pass, one more is refused. The text is
// read back to show that nothing was cut off.
TEST(WsFrameCodecTest, LargestMessageIsSentWhole) {
    WsRawMessage raw(0x52, 2);
    raw.data.assign(WsRawMessage::kMaxDataSize, 7);
    const std::optional<std::string> text = raw.GetDataToSend();
    ASSERT_TRUE(text);
    WsRawMessage back;
    ASSERT_TRUE(back.JsonToBinary(*text));
    EXPECT_EQ(back.data, raw.data);
    // The closing brace directly after the number shows that "size" is the last member when there
    // is no extra data.
    EXPECT_NE(text->find(",\"size\":65535}"), std::string::npos);
}

// The binary form is type, command, size (low byte first) and then the data. Empty input has its
// own result and logs nothing. The output text is cleared on failure, which is why it is set to
// "old" before some of the calls.
TEST(WsFrameCodecTest, BinaryToJsonResults) {
    qel::test::LogCapture log;
    std::string text = "old";

    EXPECT_EQ(WsRawMessage::BinaryToJson({}, nullptr, text), WsRawMessage::kEmptyBinary);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(log.Messages().empty());

    // Only `size` data bytes are written; bytes beyond them are not.
    EXPECT_EQ(WsRawMessage::BinaryToJson({0x20, 4, 2, 0, 10, 11, 12}, nullptr, text), WsRawMessage::kConverted);
    EXPECT_EQ(text, R"({"data":[10,11],"messagecmd":4,"messagetype":32,"size":2})");

    text = "old";
    // Size 3 needs 4 + 3 = 7 bytes but 6 are given; the error line reports both numbers as 6:3.
    EXPECT_EQ(WsRawMessage::BinaryToJson({0x20, 4, 3, 0, 10, 11}, nullptr, text), WsRawMessage::kDataMissing);
    EXPECT_EQ(text, "");
    EXPECT_EQ(log.Messages("ERROR").back(),
              "Data missing in upstream request from the CAN side binary0:32 binary1:4 size:6:3");

    // A header cut short counts as missing data and reads nothing beyond the bytes given.
    for (const Bytes& shortHeader : {Bytes{0x20}, Bytes{0x20, 1}, Bytes{0x20, 1, 0}}) {
        EXPECT_EQ(WsRawMessage::BinaryToJson(shortHeader, nullptr, text), WsRawMessage::kDataMissing);
    }
    // The header is complete and asks for no data, so the type is the sole reason for the refusal.
    EXPECT_EQ(WsRawMessage::BinaryToJson({0x11, 0, 0, 0}, nullptr, text), WsRawMessage::kTypeNotSendable);
    EXPECT_EQ(WsRawMessage::BinaryToJson({0x30, 6, 0, 0}, nlohmann::json{{"a", "\xfe"}}, text),
              WsRawMessage::kWriteFailed);
    EXPECT_EQ(text, "");
}

// Compares whole messages, so type, command and data must survive together. The data covers the
// empty case, both ends of the byte range and the step from 127 to 128, where a signed conversion
// would show.
TEST(WsFrameCodecTest, SentFramesReadBackUnchanged) {
    for (const Bytes& data : {Bytes{}, Bytes{0}, Bytes{255, 0, 1, 127, 128}}) {
        WsRawMessage sent(0x51, 1);
        sent.data = data;
        const std::optional<std::string> text = sent.GetDataToSend();
        ASSERT_TRUE(text);
        WsRawMessage received;
        ASSERT_TRUE(received.JsonToBinary(*text));
        EXPECT_EQ(received, sent);
    }
}

TEST(WsFrameCodecTest, RawMessageKeyIsTheType) {
    // The command is set to 3 to show that it does not enter the key; both ways of asking for the
    // key must agree.
    WsRawMessage raw(0x52, 3);
    EXPECT_EQ(GetMessageKey(raw), 0x52u);
    EXPECT_EQ(base::GetKeyOf(raw), 0x52u);
}

}  // namespace
}  // namespace qel::core::ws
