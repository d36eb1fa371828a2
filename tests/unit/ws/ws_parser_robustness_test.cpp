// Random and truncated frames through the codec and every web parser: nothing may crash or read
// outside the data (the sanitizer build catches reads past the end), and a parser may only refuse a
// frame with the framework's two exceptions.
#include "base/bad_raw_message_exception.h"
#include "base/message_parsing_not_implemented_exception.h"
#include "unit/ws/ws_test_parsers.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qel::core::ws {
namespace {

using test::Bytes;
using test::Handler;

const std::vector<uint8_t> kTypes = {0x10, 0x11, 0x20, 0x21, 0x22, 0x30, 0x31, 0x32, 0x40,
                                     0x51, 0x52, 0x60, 0x70, 0x80, 0x00, 0x99, 0xFF};

// Valid page frames of every received class, the seeds of the mutations below.
const std::vector<std::string> kSeeds = {
    test::PageFrame(0x11, 3, {0x34, 0x12, 2, 0xE8, 0x03}),
    test::PageFrame(0x21, 1, {3, 7}),
    test::PageFrame(0x31, 1, {}),
    test::PageFrame(0x32, 0, {'u', 'n', 'i', 't', 0, 'm', 0, 1, 0}),
    test::PageFrame(0x51, 4, {9, 5, 0, 1}),
    test::PageFrame(0x52, 2, {3, 1, 1, 35}),
    test::PageFrame(0x60, 0, {0, 0, 5, 0, 7, 0}),
    test::PageFrame(0x70, 1, {}),
    test::PageFrame(0x80, 0, {}),
};

class WsParserRobustnessTest : public ::testing::Test {
protected:
    // Dispatches a raw message the way the command framework does and reads it with the accepting
    // parser. Only the framework's exceptions may come out of a parser.
    void _Dispatch(const WsRawMessage& raw) {
        std::shared_ptr<test::Parser> parser;
        try {
            parser = _handler->FindParser(raw);
        } catch (...) {
            ADD_FAILURE() << "CanParse threw for type " << int(raw.messagetype) << " command " << int(raw.messagecmd);
            return;
        }
        if (!parser) {
            return;
        }
        try {
            test::ParseWithAnyParser(*parser, raw);
            ++_parsed;
        } catch (const base::BadRawMessageException&) {
            ++_refused;
        } catch (const base::MessageParsingNotImplementedException&) {
            ++_refused;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "parser of type " << int(raw.messagetype) << " threw " << e.what();
        }
    }

    // Through the codec first; a refused frame must be left empty at type 0.
    void _Receive(const std::string& text) {
        WsRawMessage raw;
        bool accepted = false;
        ASSERT_NO_THROW(accepted = raw.JsonToBinary(text));
        if (!accepted) {
            EXPECT_EQ(raw.messagetype, 0);
            EXPECT_EQ(raw.messagecmd, 0);
            EXPECT_TRUE(raw.data.empty());
            return;
        }
        raw.data.shrink_to_fit();
        _Dispatch(raw);
    }

    std::shared_ptr<Handler> _handler = test::MakeWebParsers();
    std::mt19937 _random{20240611};
    size_t _parsed = 0;
    size_t _refused = 0;
};

TEST_F(WsParserRobustnessTest, RandomFramesToEveryParser) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<size_t> typeIndex(0, kTypes.size() - 1);
    std::uniform_int_distribution<size_t> length(0, 24);
    for (int i = 0; i < 50000; ++i) {
        WsRawMessage raw(kTypes[typeIndex(_random)], static_cast<uint8_t>(i % 3 == 0 ? byte(_random) : i % 8));
        raw.data.resize(length(_random));
        raw.data.shrink_to_fit();
        for (uint8_t& b : raw.data) {
            b = static_cast<uint8_t>(byte(_random));
        }
        _Dispatch(raw);
    }
    // Both outcomes occur, so the loop reached the parsers.
    EXPECT_GT(_parsed, 1000u);
    EXPECT_GT(_refused, 1000u);
}

TEST_F(WsParserRobustnessTest, EveryTruncationOfEveryCommand) {
    const Bytes full = {0x34, 0x12, 0, 0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const uint8_t type : kTypes) {
        for (int cmd = 0; cmd <= 0xFF; ++cmd) {
            for (size_t size = 0; size <= full.size(); ++size) {
                WsRawMessage raw(type, static_cast<uint8_t>(cmd));
                raw.data.assign(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
                raw.data.shrink_to_fit();
                _Dispatch(raw);
            }
        }
    }
}

TEST_F(WsParserRobustnessTest, TruncatedAndMutatedTextFrames) {
    std::uniform_int_distribution<int> byte(0, 255);
    for (const std::string& seed : kSeeds) {
        for (size_t cut = 0; cut <= seed.size(); ++cut) {
            _Receive(seed.substr(0, cut));
        }
        for (int i = 0; i < 2000; ++i) {
            std::string text = seed;
            std::uniform_int_distribution<size_t> position(0, text.size() - 1);
            const int flips = 1 + i % 4;
            for (int f = 0; f < flips; ++f) {
                text[position(_random)] = static_cast<char>(byte(_random));
            }
            _Receive(text);
        }
    }
}

TEST_F(WsParserRobustnessTest, RandomTexts) {
    const std::string alphabet = "{}[]\",:0123456789-.eE truefalsnul\\\xc3\xa9\xff"
                                 "messagetypecmdsizedata";
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<size_t> length(0, 80);
    for (int i = 0; i < 20000; ++i) {
        std::string text(length(_random), ' ');
        for (char& c : text) {
            c = alphabet[pick(_random)];
        }
        _Receive(text);
    }
    // Deeply nested values and long arrays are read or refused, not a crash.
    _Receive(std::string(100000, '['));
    _Receive(R"({"data":)" + std::string(5000, '[') + std::string(5000, ']') + R"(,"messagecmd":0,"messagetype":96,"size":0})");
    std::string longData = R"({"messagecmd":0,"messagetype":96,"size":0,"data":[1)";
    for (int i = 0; i < 200000; ++i) {
        longData += ",1";
    }
    _Receive(longData + "]}");
}

// Messages with random members, built by their parsers, written and read back by the codec: the
// frame always carries the same type, command and data.
TEST_F(WsParserRobustnessTest, RandomSentMessagesSurviveTheFrame) {
    std::uniform_int_distribution<uint32_t> number;
    std::uniform_int_distribution<size_t> length(0, 300);
    auto bytes = [&](size_t size) {
        Bytes out(size);
        for (uint8_t& b : out) {
            b = static_cast<uint8_t>(number(_random));
        }
        return out;
    };
    auto check = [&](const std::unique_ptr<WsRawMessage>& raw) {
        ASSERT_NE(raw, nullptr);
        const std::optional<std::string> text = raw->GetDataToSend();
        ASSERT_TRUE(text);
        WsRawMessage received;
        ASSERT_TRUE(received.JsonToBinary(*text));
        EXPECT_EQ(received.messagetype, raw->messagetype);
        EXPECT_EQ(received.messagecmd, raw->messagecmd);
        EXPECT_EQ(received.data, raw->data);
    };
    for (int i = 0; i < 2000; ++i) {
        MfdStatus status;
        status.messagecmd = static_cast<uint8_t>(number(_random) % 8);
        status.channelId = static_cast<uint16_t>(number(_random));
        status.dimmerValue = static_cast<uint16_t>(number(_random));
        status.signalValue = static_cast<int32_t>(number(_random));
        check(_handler->GetRawMessage(status));

        AlertManagement alert;
        alert.alertId = static_cast<uint16_t>(number(_random));
        alert.alertText = bytes(length(_random));
        alert.locationText = bytes(length(_random));
        const std::unique_ptr<WsRawMessage> alertRaw = _handler->GetRawMessage(alert);
        check(alertRaw);
        // Each text is written as its length byte and then exactly that many bytes minus the two of
        // the header, so the page can find the location text after the alert text.
        const size_t textSize = alertRaw->data[8] == 0 ? 2 : alertRaw->data[8];
        ASSERT_GT(alertRaw->data.size(), 8 + textSize);
        const size_t locationSize = alertRaw->data[8 + textSize] == 0 ? 2 : alertRaw->data[8 + textSize];
        EXPECT_EQ(alertRaw->data.size(), 8 + textSize + locationSize);

        auto item = std::make_shared<NMEADataItem>();
        item->id = static_cast<uint16_t>(number(_random));
        item->sources = bytes(length(_random));
        NmeaDataItemsModifyMatchTable entry;
        entry.item = item;
        const std::unique_ptr<WsRawMessage> entryRaw = _handler->GetRawMessage(entry);
        check(entryRaw);
        EXPECT_EQ(entryRaw->data.size(), 14u + entryRaw->data[13]);

        QelOrientationMessage orientation;
        orientation.baseImageVersion = std::to_string(number(_random));
        check(_handler->GetRawMessage(orientation));
    }
}

}  // namespace
}  // namespace qel::core::ws
