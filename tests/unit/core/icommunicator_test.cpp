/*
 * Checks how a communicator's Send turns a typed message into a raw CAN frame, and what happens
 * where that fails. Stub parsers go into a shared registry, which a test hands to the fake
 * communicator with SetParsingHandler; Send then needs a builder for the message's class, and the
 * built frame shows up in Sent(). Without a registry the message is dropped with no log line,
 * while a missing parser, a throwing builder or a null message leaves an error line in LogCapture.
 * The last test stands apart and covers CanRawMessage's defaults and its shared time record.
 */
#include "base/base_message_parser.h"
#include "base/message_parsing_handler.h"
#include "base/message_parsing_not_implemented_exception.h"
#include "base/time_stamp.h"
#include "core/icommunicator.h"
#include "core/n2k/can_raw_message.h"
#include "support/fake_communicator.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Named namespace, so the mangled names in the log lines are known literally.
namespace qel::test::comm {

using core::n2k::CanRawMessage;

// Has the same PGN as OtherMessage, so a builder lookup can tell the two apart only by their C++
// class.
struct PingMessage {
    uint32_t GetPgn() const { return 59904; }
    uint8_t destination = 0;
    uint32_t requestedPgn = 0;
};
// Another class under the same PGN.
struct OtherMessage {
    uint32_t GetPgn() const { return 59904; }
};
// A class whose builder does not exist.
struct ReceiveOnlyMessage {
    uint32_t GetPgn() const { return 126993; }
};

class PingParser : public base::BaseMessageParser<PingMessage, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return 59904; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    // The tests here only send, so decoding is not needed and throws if it is ever reached.
    std::unique_ptr<PingMessage> GetMessage(const CanRawMessage&) const override {
        throw base::MessageParsingNotImplementedException("", "ping_parser.cpp", 12, "GetMessage");
    }
    std::unique_ptr<CanRawMessage> GetRawMessage(const PingMessage& message) const override {
        auto raw = std::make_unique<CanRawMessage>();
        raw->pgn = 59904;
        raw->destinationAddress = message.destination;
        raw->priority = 6;
        // The requested PGN goes out low byte first in three bytes; bits 24 and up are cut off.
        // 126996 is 0x01F014 and becomes 14 F0 01.
        raw->data = {static_cast<uint8_t>(message.requestedPgn), static_cast<uint8_t>(message.requestedPgn >> 8),
                     static_cast<uint8_t>(message.requestedPgn >> 16)};
        return raw;
    }
};

class OtherParser : public base::BaseMessageParser<OtherMessage, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return 59904; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    std::unique_ptr<OtherMessage> GetMessage(const CanRawMessage&) const override {
        return std::make_unique<OtherMessage>();
    }
    std::unique_ptr<CanRawMessage> GetRawMessage(const OtherMessage&) const override {
        auto raw = std::make_unique<CanRawMessage>();
        raw->pgn = 59904;
        // A one-byte marker that PingParser does not produce for the tests' requests, so a frame
        // built by the wrong parser shows in the data comparison.
        raw->data = {0xEE};
        return raw;
    }
};

class ReceiveOnlyParser : public base::BaseMessageParser<ReceiveOnlyMessage, CanRawMessage> {
public:
    uint32_t GetPgn() const override { return 126993; }
    bool CanParse(const CanRawMessage&) const override { return true; }
    std::unique_ptr<ReceiveOnlyMessage> GetMessage(const CanRawMessage&) const override {
        return std::make_unique<ReceiveOnlyMessage>();
    }
    std::unique_ptr<CanRawMessage> GetRawMessage(const ReceiveOnlyMessage&) const override {
        // The file name, line and function given here come back in the log text that
        // BuilderThatThrowsDropsTheMessageWithoutThrowing compares in full; change both together.
        throw base::MessageParsingNotImplementedException("", "heartbeat_parser.cpp", 38, "GetRawMessage");
    }
};

class ICommunicatorTest : public ::testing::Test {
protected:
    static std::unique_ptr<PingMessage> Ping(uint32_t requestedPgn) {
        auto message = std::make_unique<PingMessage>();
        message->destination = 0x23;
        message->requestedPgn = requestedPgn;
        return message;
    }

    // The fixture holds the registry through a shared_ptr so that a test can let it go while the
    // communicator lives on.
    std::shared_ptr<core::ICommunicator::ParsingHandler> _parsers =
        std::make_shared<core::ICommunicator::ParsingHandler>();
    FakeCommunicator _communicator;
    LogCapture _log;
};

TEST_F(ICommunicatorTest, SendBeforeInitDropsSilently) {
    _parsers->RegisterParser<PingParser>();
    // SetParsingHandler has not been called: the parser is registered, but the communicator knows
    // of no registry.
    _communicator.Send(Ping(60928));
    EXPECT_TRUE(_communicator.Sent().empty());
    EXPECT_TRUE(_log.Lines().empty());
}

TEST_F(ICommunicatorTest, SendAfterTheRegistryIsGoneDropsSilently) {
    _parsers->RegisterParser<PingParser>();
    _communicator.SetParsingHandler(_parsers);
    // Releases the fixture's reference after the hand-over. The registry only goes away if the
    // communicator does not own it, so a strong reference there would let the frame through and
    // fail this test.
    _parsers.reset();
    _communicator.Send(Ping(60928));
    EXPECT_TRUE(_communicator.Sent().empty());
    EXPECT_TRUE(_log.Lines().empty());
}

TEST_F(ICommunicatorTest, BuiltMessageReachesSendRawMessage) {
    // PingParser sits between two OtherParser registrations, so neither the first nor the last
    // entry under PGN 59904 is the right one. A lookup by PGN alone could return the frame with
    // 0xEE.
    _parsers->RegisterParser<OtherParser>();
    _parsers->RegisterParser<PingParser>();
    _parsers->RegisterParser<OtherParser>();  // newest under the PGN, but of another class
    _communicator.SetParsingHandler(_parsers);

    _communicator.Send(Ping(126996));
    _communicator.Send(Ping(126998));

    ASSERT_EQ(_communicator.Sent().size(), 2u);
    const CanRawMessage& first = *_communicator.Sent()[0];
    EXPECT_EQ(first.pgn, 59904u);
    EXPECT_EQ(first.destinationAddress, 0x23);
    EXPECT_EQ(first.priority, 6u);
    EXPECT_EQ(first.data, (std::vector<uint8_t>{0x14, 0xF0, 0x01}));
    // 126998 is 0x01F016, so just the low byte differs from the first frame; this also proves that
    // the two sends kept their order.
    EXPECT_EQ(_communicator.Sent()[1]->data, (std::vector<uint8_t>{0x16, 0xF0, 0x01}));
    EXPECT_EQ(_communicator.GetSentMessageCount(), 2u);
    EXPECT_TRUE(_log.Lines().empty());
}

TEST_F(ICommunicatorTest, MissingParserGivesTheTwoLogLines) {
    // A parser for the right PGN but the wrong class has to count as no parser at all.
    _parsers->RegisterParser<OtherParser>();
    _communicator.SetParsingHandler(_parsers);

    _communicator.Send(Ping(60928));

    EXPECT_TRUE(_communicator.Sent().empty());
    // The name is spelled out in the Itanium C++ ABI form, where S3_ refers back to PingMessage.
    // It depends on the namespace and class names above, so renaming either changes the expected
    // log line.
    const std::string typeName = "St10unique_ptrIN3qel4test4comm11PingMessageESt14default_deleteIS3_EE";
    // Checks the literal against the compiler first, so that a toolchain with other mangling fails
    // here and not just in the log comparison.
    EXPECT_EQ(typeName, typeid(std::unique_ptr<PingMessage>).name());
    ASSERT_EQ(_log.Lines().size(), 2u);
    EXPECT_EQ(_log.Lines()[0].level, "DEBUG");
    EXPECT_EQ(_log.Lines()[0].message, "Missing specific message parser. nullptr is returned.");
    EXPECT_EQ(_log.Lines()[1].level, "ERROR");
    EXPECT_EQ(_log.Lines()[1].message, "GetRawMessage failed when sending message. Typeid:" + typeName);
}

TEST_F(ICommunicatorTest, BuilderThatThrowsDropsTheMessageWithoutThrowing) {
    _parsers->RegisterParser<ReceiveOnlyParser>();
    _communicator.SetParsingHandler(_parsers);

    // The builder's exception must end inside Send; the caller learns of the failure through the
    // log alone.
    EXPECT_NO_THROW(_communicator.Send(std::make_unique<ReceiveOnlyMessage>()));

    EXPECT_TRUE(_communicator.Sent().empty());
    // Two errors in this order: the first carries the exception's details, the second says that
    // the send was given up.
    EXPECT_EQ(_log.Messages("ERROR"),
              (std::vector<std::string>{
                  "Error calling GetRawMessage() on specific message parser: EXCEPTION: , file heartbeat_parser.cpp "
                  "line 38function GetRawMessage",
                  "GetRawMessage failed when sending message. Typeid:" +
                      std::string(typeid(std::unique_ptr<ReceiveOnlyMessage>).name()),
              }));
}

TEST_F(ICommunicatorTest, NullMessageIsDroppedWithTheErrorLine) {
    _parsers->RegisterParser<PingParser>();
    _communicator.SetParsingHandler(_parsers);
    // The parser is registered, so the null pointer is the only reason for the drop.
    _communicator.Send(std::unique_ptr<PingMessage>());
    EXPECT_TRUE(_communicator.Sent().empty());
    EXPECT_EQ(_log.Count("GetRawMessage failed when sending message. Typeid:", "ERROR"), 1u);
}

TEST(CanRawMessageTest, NewMessageIsEmptyAndCopiesKeepTheSentTimeRecord) {
    const CanRawMessage fresh;
    EXPECT_EQ(fresh.pgn, 0u);
    EXPECT_EQ(fresh.sourceAddress, 0);
    EXPECT_EQ(fresh.destinationAddress, 0);
    EXPECT_TRUE(fresh.data.empty());
    // A new message refers to no time record, so code that wants to write the time has to expect
    // lock() to return null.
    EXPECT_TRUE(fresh.timeStamp.expired());
    EXPECT_EQ(fresh.transferMethod, CanRawMessage::kSingleFrame);
    EXPECT_EQ(fresh.priority, 0u);

    // The link layer writes the send time through a copy's reference into the producer's record.
    auto record = std::make_shared<base::TimeStamp>();
    CanRawMessage original;
    original.timeStamp = record;
    const CanRawMessage copy = original;
    const auto sentAt = base::TimeStamp::Clock::now();
    // Works on a const copy because constness covers the weak_ptr and not the record behind it.
    // The local shared_ptr keeps the record alive, which lock() relies on here.
    copy.timeStamp.lock()->Set(sentAt);
    EXPECT_EQ(record->Get(), sentAt);
}

}  // namespace qel::test::comm
