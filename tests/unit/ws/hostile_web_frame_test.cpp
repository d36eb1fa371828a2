// Received web frames written to hurt: nesting deep enough to exhaust the stack, numbers beyond a
// double, frames and arrays far larger than any message. Each is refused by the codec with its
// parse error line, before a document many times the frame's size is built.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ws/ws_raw_message.h"
#include "support/log_capture.h"

namespace qel::core::ws {
namespace {

constexpr const char* kParseError = "Error parsing json in WsRawMessage: ";

// A frame of type 0x60 whose data are `count` times the byte written as `byte`.
std::string FrameWithData(size_t count, const std::string& byte = "255") {
    std::string text = R"({"messagetype":96,"messagecmd":0,"size":0,"data":[)";
    for (size_t i = 0; i < count; ++i) {
        text += (i == 0 ? "" : ",") + byte;
    }
    return text + "]}";
}

TEST(HostileWebFrameTest, FramesBeyondTheBoundsAreRefusedWithTheParseErrorLine) {
    struct Case {
        std::string name;
        std::string text;
        std::string reason;  // part of the error line
    };
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    std::string objects = "{}";
    for (int i = 1; i < 100000; ++i) {
        objects += ",{}";
    }
    const std::vector<Case> cases = {
        {"data nested 50,000 deep", R"({"messagetype":17,"messagecmd":0,"size":0,"data":)" + deep + "}",
         "JSON nested deeper than 64 levels"},
        {"data one level too deep",
         R"({"messagetype":17,"messagecmd":0,"size":0,"data":)" + std::string(64, '[') + std::string(64, ']') + "}",
         "JSON nested deeper than 64 levels"},
        {"a frame of arrays never closed", std::string(WsRawMessage::kMaxReceivedTextSize, '['),
         "JSON nested deeper than 64 levels"},
        {"number beyond a double", R"({"messagetype":17,"messagecmd":0,"size":0,"data":[1e309]})", "number overflow"},
        {"type beyond a double", R"({"messagetype":-1e400,"messagecmd":0,"size":0,"data":[]})", "number overflow"},
        {"more elements than a message has", FrameWithData(WsRawMessage::kMaxReceivedElements, "0"),
         "JSON document of more than " + std::to_string(WsRawMessage::kMaxReceivedElements) + " elements"},
        // A few hundred kilobytes of text that would become tens of megabytes of document.
        {"100,000 empty objects", R"({"messagetype":17,"messagecmd":0,"size":0,"data":[)" + objects + "]}",
         "JSON document of more than 64 arrays and objects"},
        {"a frame one byte too long",
         FrameWithData(1) + std::string(WsRawMessage::kMaxReceivedTextSize - FrameWithData(1).size() + 1, ' '),
         "a frame of " + std::to_string(WsRawMessage::kMaxReceivedTextSize + 1) + " bytes is longer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qel::test::LogCapture log;
        WsRawMessage raw;
        EXPECT_FALSE(raw.JsonToBinary(c.text));
        EXPECT_EQ(raw.messagetype, 0);
        EXPECT_EQ(raw.messagecmd, 0);
        EXPECT_TRUE(raw.data.empty());
        const std::vector<std::string> errors = log.Messages("ERROR");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind(kParseError, 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
    }
}

TEST(HostileWebFrameTest, TheLargestMessageAPageCanSendIsStillAccepted) {
    // Every data byte a message can carry, each written with three digits, within the bounds.
    const std::string text = FrameWithData(WsRawMessage::kMaxDataSize);
    ASSERT_LE(text.size(), WsRawMessage::kMaxReceivedTextSize);
    qel::test::LogCapture log;
    WsRawMessage raw;
    ASSERT_TRUE(raw.JsonToBinary(text));
    EXPECT_EQ(raw.messagetype, 0x60);
    EXPECT_EQ(raw.data, std::vector<uint8_t>(WsRawMessage::kMaxDataSize, 255));
    EXPECT_TRUE(log.Messages("ERROR").empty());
}

}  // namespace
}  // namespace qel::core::ws
