/*
 * Tests the parser registry and the command handler together, using a small raw type and parsers
 * that mark what they read. HandleMessage takes a raw message, its key selects the parsers, the
 * first one that accepts it fixes the message class, and the command registered for that class
 * runs and has the registry parse the message. GetRawMessage goes the other way, from a typed
 * message to a raw one. Parsers and commands record their work in the global g_probe, which the
 * fixture replaces for each test, and failures are checked by their exact log lines. The registry
 * has to outlive dispatch, because the handler does not keep it alive.
 */
#include "base/bad_raw_message_exception.h"
#include "base/base_message_command.h"
#include "base/base_message_parser.h"
#include "base/message_command_handler.h"
#include "base/message_key.h"
#include "base/message_parsing_handler.h"
#include "base/message_parsing_not_implemented_exception.h"
#include "core/n2k/can_raw_message.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Named (not anonymous) namespace, so the mangled names in the log lines are known literally.
namespace qel::test::fw {

// A raw message type of the tests; its key comes from a free function beside it, as the web side's
// and the supervisor's raw types do.
struct Raw {
    uint32_t key = 0;
    std::vector<uint8_t> data;
};
// Has to stay in the namespace of Raw: it is declared after the framework headers, so their
// templates can find it only through argument-dependent lookup.
uint32_t GetMessageKey(const Raw& raw) {
    return raw.key;
}

// What the parsers and commands of a test saw.
struct Probe {
    std::vector<std::string> executed;  // "<command id>:<message value>"
    std::vector<std::string> built;     // parser classes whose GetRawMessage ran
    // Counted in the command's constructor, so it also reveals a command that was built and then
    // not used.
    int commandsCreated = 0;
    bool forgetRegistry = false;
    bool commandThrowsOutOfRange = false;
    bool commandThrowsRuntimeError = false;
    bool commandThrowsNonStd = false;
};
// Global because the registry creates the parsers itself, without arguments, which leaves a test
// no way to hand them a probe. It is set only while a MessageFrameworkTest runs; parsers that
// build and all commands need it.
std::shared_ptr<Probe> g_probe;

constexpr uint32_t kKey = 130000;

// Two message classes sharing one key; a parser accepts a frame when data[0] (read with a bounds
// check) names its class, or every frame when it is configured to.
template <int Id>
struct Message {
    // The same key for every Id, so only the C++ type tells Alpha from Beta.
    uint32_t GetPgn() const { return kKey; }
    int value = 0;
};
using Alpha = Message<1>;
using Beta = Message<2>;

// Tag is both the byte the parser accepts and the mark it leaves in the parsed value. The
// accepting-all variants use 11 and 12, so a result shows which of two parsers for the same class
// was at work.
template <typename TMessage, int Tag, bool AcceptAll = false>
class Parser : public base::BaseMessageParser<TMessage, Raw> {
public:
    uint32_t GetPgn() const override { return kKey; }
    // With AcceptAll the frame is not looked at. Otherwise an empty frame makes at() throw
    // std::out_of_range, which the dispatch failure test relies on.
    bool CanParse(const Raw& raw) const override { return AcceptAll || raw.data.at(0) == Tag; }
    std::unique_ptr<TMessage> GetMessage(const Raw& raw) const override {
        // A frame needs a tag and a value byte. One with the tag alone passes CanParse and fails
        // only here.
        if (raw.data.size() < 2) {
            throw base::BadRawMessageException();
        }
        auto message = std::make_unique<TMessage>();
        // For example, value byte 7 read by the parser with tag 1 gives 701, and value byte 5 read
        // by the one with tag 11 gives 511.
        message->value = raw.data[1] * 100 + Tag;  // tells which parser class read it
        return message;
    }
    std::unique_ptr<Raw> GetRawMessage(const TMessage& message) const override {
        g_probe->built.push_back("parser" + std::to_string(Tag));
        auto raw = std::make_unique<Raw>();
        raw->key = kKey;
        // Not the reverse of GetMessage: the value is written as it stands, cut to 8 bits, so a
        // Beta with value 9 becomes the bytes 2 and 9.
        raw->data = {static_cast<uint8_t>(Tag), static_cast<uint8_t>(message.value)};
        return raw;
    }
};
using AlphaParser = Parser<Alpha, 1>;
using BetaParser = Parser<Beta, 2>;
using AlphaParserAcceptingAll = Parser<Alpha, 11, true>;
using BetaParserAcceptingAll = Parser<Beta, 12, true>;

// A parser whose sending direction does not exist.
class ReceiveOnlyAlphaParser : public base::BaseMessageParser<Alpha, Raw> {
public:
    uint32_t GetPgn() const override { return kKey; }
    bool CanParse(const Raw&) const override { return true; }
    std::unique_ptr<Alpha> GetMessage(const Raw&) const override { return std::make_unique<Alpha>(); }
    std::unique_ptr<Raw> GetRawMessage(const Alpha&) const override {
        throw base::MessageParsingNotImplementedException("", "receive_only_parser.cpp", 38, "GetRawMessage");
    }
};

template <typename TMessage>
class Command : public base::BaseMessageCommand<TMessage, Raw> {
public:
    explicit Command(std::string id) : _id(std::move(id)) { ++g_probe->commandsCreated; }
    void Execute(const Raw& raw) override {
        if (g_probe->forgetRegistry) {
            // Lets go of this command's own handle only; the fixture still holds the registry. The
            // "this->" is required because the member belongs to a base class that depends on a
            // template parameter.
            this->_messageParsingHandler.reset();
        }
        // Parsing comes before the throw switches. The tests with a short frame or a lost registry
        // expect this call to leave Execute by an exception.
        const std::unique_ptr<TMessage> message = this->GetMessage(raw);
        if (g_probe->commandThrowsOutOfRange) {
            throw std::out_of_range("index");
        }
        if (g_probe->commandThrowsRuntimeError) {
            throw std::runtime_error("command failed");
        }
        if (g_probe->commandThrowsNonStd) {
            // An int is not derived from std::exception, so a handler for that type does not catch
            // it.
            throw 42;
        }
        // Recorded last, so an entry means that the command ran to its end.
        g_probe->executed.push_back(_id + ":" + std::to_string(message->value));
    }

private:
    std::string _id;
};
using AlphaCommand = Command<Alpha>;
using BetaCommand = Command<Beta>;

// The name typeid gives for Alpha under the Itanium C++ ABI used by GCC and Clang: each name is
// preceded by its length, and "ILi1EE" is the template argument 1 of type int. Renaming a
// namespace or the template changes this text.
const std::string kAlphaName = "N3qel4test2fw7MessageILi1EEE";

class MessageFrameworkTest : public ::testing::Test {
protected:
    void SetUp() override { g_probe = std::make_shared<Probe>(); }
    void TearDown() override { g_probe.reset(); }

    static Raw Frame(uint8_t tag, uint8_t value) { return Raw{kKey, {tag, value}}; }

    std::shared_ptr<base::MessageParsingHandler<Raw>> _parsers = std::make_shared<base::MessageParsingHandler<Raw>>();
    // Initialized from _parsers, which therefore has to be declared above it.
    base::MessageCommandHandler<Raw> _commands{_parsers};
    LogCapture _log;
};

TEST_F(MessageFrameworkTest, DispatchesToTheCommandOfTheAcceptingParsersClass) {
    _parsers->RegisterParser<AlphaParser>();
    _parsers->RegisterParser<BetaParser>();
    _commands.RegisterCommand<AlphaCommand>("a");
    _commands.RegisterCommand<BetaCommand>("b");

    _commands.HandleMessage(Frame(1, 7));
    _commands.HandleMessage(Frame(2, 8));

    EXPECT_EQ(g_probe->executed, (std::vector<std::string>{"a:701", "b:802"}));
    EXPECT_TRUE(_log.Lines().empty());
}

TEST_F(MessageFrameworkTest, RegistryParsesWithTheAcceptingParser) {
    _parsers->RegisterParser<AlphaParser>();
    _parsers->RegisterParser<BetaParser>();

    const auto alpha = _parsers->GetMessage<Alpha>(Frame(1, 3));
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->value, 301);
    // The accepting parser reads Beta; asking it for Alpha gives nothing rather than a wrong cast.
    EXPECT_EQ(_parsers->GetMessage<Alpha>(Frame(2, 3)), nullptr);
    // No parser under the key.
    EXPECT_EQ(_parsers->GetMessage<Alpha>(Raw{kKey + 1, {1, 3}}), nullptr);
    EXPECT_EQ(_parsers->FindParser(Raw{kKey + 1, {1, 3}}), nullptr);
}

TEST_F(MessageFrameworkTest, MessagesNobodyTakesAreDroppedSilently) {
    _parsers->RegisterParser<AlphaParser>();
    _parsers->RegisterParser<BetaParser>();
    _commands.RegisterCommand<AlphaCommand>("a");

    _commands.HandleMessage(Raw{kKey + 1, {1, 1}});  // no parser under the key
    _commands.HandleMessage(Frame(3, 1));            // no parser accepts
    _commands.HandleMessage(Frame(2, 1));            // Beta has no command

    EXPECT_TRUE(g_probe->executed.empty());
    EXPECT_TRUE(_log.Lines().empty());
}

TEST_F(MessageFrameworkTest, NewestParserOfAKeyIsConsultedFirst) {
    // Several registrations under one key, so an order that only happens to hold for two entries
    // would show.
    _parsers->RegisterParser<AlphaParser>();
    // The order is chosen so that each class has an older and a newer parser, with the classes
    // interleaved.
    _parsers->RegisterParser<BetaParserAcceptingAll>();
    _parsers->RegisterParser<BetaParser>();
    _parsers->RegisterParser<AlphaParserAcceptingAll>();
    _commands.RegisterCommand<AlphaCommand>("a");
    _commands.RegisterCommand<BetaCommand>("b");

    const auto parsers = _parsers->GetParsers(kKey);
    ASSERT_EQ(parsers.size(), 4u);
    // The list runs from the newest registration to the oldest, the reverse of the calls above.
    EXPECT_NE(dynamic_cast<AlphaParserAcceptingAll*>(parsers[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<BetaParser*>(parsers[1].get()), nullptr);
    EXPECT_NE(dynamic_cast<BetaParserAcceptingAll*>(parsers[2].get()), nullptr);
    EXPECT_NE(dynamic_cast<AlphaParser*>(parsers[3].get()), nullptr);

    // The newest parser takes every frame, even one tagged for Beta; Beta's command never sees it.
    _commands.HandleMessage(Frame(2, 5));
    // 511 is 5 * 100 + 11, so the accepting-all Alpha parser read a frame whose tag byte is 2.
    EXPECT_EQ(g_probe->executed, std::vector<std::string>{"a:511"});

    // Building uses the newest parser of the message's class, never one of another class.
    Beta beta;
    beta.value = 9;
    const auto raw = _parsers->GetRawMessage(beta);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->data, (std::vector<uint8_t>{2, 9}));
    // The newest parser of all is for Alpha and is passed over. Of the two for Beta, the one with
    // tag 2 was registered after the one with tag 12.
    EXPECT_EQ(g_probe->built, std::vector<std::string>{"parser2"});
}

// Parsers are added without looking for duplicates, unlike commands, where the first one for a
// class stays.
TEST_F(MessageFrameworkTest, SameParserClassTwiceGivesTwoEntries) {
    _parsers->RegisterParser<AlphaParser>();
    _parsers->RegisterParser<AlphaParser>();
    EXPECT_EQ(_parsers->GetParsers(kKey).size(), 2u);
    EXPECT_TRUE(_parsers->GetParsers(kKey + 1).empty());
}

TEST_F(MessageFrameworkTest, SecondCommandForAClassIsDiscarded) {
    _parsers->RegisterParser<AlphaParser>();
    _commands.RegisterCommand<AlphaCommand>("first");
    _commands.RegisterCommand<AlphaCommand>("second");

    _commands.HandleMessage(Frame(1, 1));

    EXPECT_EQ(g_probe->executed, std::vector<std::string>{"first:101"});
    EXPECT_TRUE(_log.Lines().empty());
}

TEST_F(MessageFrameworkTest, GoneParserRegistry) {
    _parsers->RegisterParser<AlphaParser>();
    _commands.RegisterCommand<AlphaCommand>("a");
    // The fixture held the only owning pointer, so this destroys the registry while the handler
    // and its command still exist.
    _parsers.reset();

    // No command is created once the parser registry is gone.
    const int created = g_probe->commandsCreated;
    _commands.RegisterCommand<BetaCommand>("b");
    EXPECT_EQ(g_probe->commandsCreated, created);

    // Dispatch drops the message without a word.
    _commands.HandleMessage(Frame(1, 1));
    EXPECT_TRUE(g_probe->executed.empty());
    EXPECT_TRUE(_log.Lines().empty());
}

TEST_F(MessageFrameworkTest, RegistryGoneInsideACommand) {
    _parsers->RegisterParser<AlphaParser>();
    _commands.RegisterCommand<AlphaCommand>("a");
    g_probe->forgetRegistry = true;

    // Dispatch still finds the registry and picks the command; the loss shows only when the
    // command asks for its message. That gives one line from the command's base class and one from
    // the handler.
    _commands.HandleMessage(Frame(1, 1));

    EXPECT_TRUE(g_probe->executed.empty());
    EXPECT_EQ(_log.Messages("ERROR"), (std::vector<std::string>{"Failed getting messageParsingHandler: ",
                                                                "Error executing command " + kAlphaName}));
}

TEST_F(MessageFrameworkTest, ShortFrameGivesExactlyTheThreeErrorLines) {
    _parsers->RegisterParser<AlphaParser>();
    _commands.RegisterCommand<AlphaCommand>("a");

    // The single byte equals the tag, so CanParse accepts the frame, and GetMessage then throws
    // because it has fewer than two bytes.
    _commands.HandleMessage(Raw{kKey, {1}});  // accepted, but too short to read

    EXPECT_TRUE(g_probe->executed.empty());
    EXPECT_EQ(_log.Messages(), (std::vector<std::string>{
                                   std::string("Error calling GetMessage() on specific message parser: ") +
                                       base::BadRawMessageException().what(),
                                   "Got non-existent message from GetMessage().",
                                   "Error executing command " + kAlphaName,
                               }));
    // As many as there are lines in total, so all three were logged at ERROR level.
    EXPECT_EQ(_log.Messages("ERROR").size(), 3u);
}

TEST_F(MessageFrameworkTest, FailuresInsideDispatchAreLoggedAndContained) {
    _parsers->RegisterParser<AlphaParser>();
    _commands.RegisterCommand<AlphaCommand>("a");

    // The same exception type appears in two rows with different lines expected: thrown while a
    // parser is being chosen it counts as no command found, thrown inside Execute as a failed
    // command.
    struct Case {
        const char* name;
        Raw raw;
        bool throwsRuntimeError;
        bool throwsOutOfRange;
        std::string line;
    };
    const std::vector<Case> cases = {
        // The acceptance test reads byte 0 of an empty frame with a bounds check.
        {"out_of_range in CanParse", Raw{kKey, {}}, false, false, "Command not registered for message PGN 130000"},
        {"command's own exception", Frame(1, 1), true, false, "Error executing command " + kAlphaName},
        {"out_of_range in Execute", Frame(1, 1), false, true, "Error executing command " + kAlphaName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _log.Clear();
        // Both switches are set for every row, so one turned on for a row does not carry over to
        // the next.
        g_probe->commandThrowsRuntimeError = c.throwsRuntimeError;
        g_probe->commandThrowsOutOfRange = c.throwsOutOfRange;
        EXPECT_NO_THROW(_commands.HandleMessage(c.raw));
        EXPECT_EQ(_log.Messages(), std::vector<std::string>{c.line});
        EXPECT_EQ(_log.Messages("ERROR").size(), 1u);
    }

    // The registry keeps working after a failure.
    g_probe->commandThrowsRuntimeError = false;
    g_probe->commandThrowsOutOfRange = false;
    _commands.HandleMessage(Frame(1, 2));
    EXPECT_EQ(g_probe->executed, std::vector<std::string>{"a:201"});
}

TEST_F(MessageFrameworkTest, ExceptionsOfOtherTypesAreNotCaught) {
    _parsers->RegisterParser<AlphaParser>();
    _commands.RegisterCommand<AlphaCommand>("a");
    g_probe->commandThrowsNonStd = true;
    // The exception reaches the caller of HandleMessage; containment covers the standard
    // exceptions of the test above.
    EXPECT_THROW(_commands.HandleMessage(Frame(1, 1)), int);
}

TEST_F(MessageFrameworkTest, BuildingWithoutAParserOfTheClass) {
    _parsers->RegisterParser<BetaParser>();  // same key, other class

    Alpha alpha;
    EXPECT_EQ(_parsers->GetRawMessage(alpha), nullptr);
    EXPECT_TRUE(g_probe->built.empty());
    // Having no parser for the class is treated as an ordinary outcome: null and a debug line, but
    // no error.
    EXPECT_EQ(_log.Messages("DEBUG"), std::vector<std::string>{"Missing specific message parser. nullptr is returned."});
    EXPECT_TRUE(_log.Messages("ERROR").empty());
}

TEST_F(MessageFrameworkTest, BuilderThatThrowsGivesNullAndAnErrorLine) {
    _parsers->RegisterParser<ReceiveOnlyAlphaParser>();

    // Declared outside the macro, because a variable declared in the statement given to
    // EXPECT_NO_THROW would be gone after it.
    std::unique_ptr<Raw> raw;
    EXPECT_NO_THROW(raw = _parsers->GetRawMessage(Alpha{}));
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(_log.Messages("ERROR"),
              std::vector<std::string>{"Error calling GetRawMessage() on specific message parser: EXCEPTION: , file "
                                       "receive_only_parser.cpp line 38function GetRawMessage"});
}

TEST_F(MessageFrameworkTest, CommandReportsItsMessageClass) {
    AlphaCommand command("a");
    EXPECT_EQ(command.GetPgn(), kKey);
    EXPECT_EQ(command.GetMessageType(), typeid(Alpha));
    AlphaParser parser;
    EXPECT_EQ(parser.GetMessageType(), typeid(Alpha));
}

TEST(MessageExceptionsTest, NotImplementedText) {
    const base::MessageParsingNotImplementedException empty("", "nmea_iso_request.cpp", 38, "GetRawMessage");
    EXPECT_STREQ(empty.what(), "EXCEPTION: , file nmea_iso_request.cpp line 38function GetRawMessage");

    const base::MessageParsingNotImplementedException withText("no way", "x.cpp", 1207, "GetMessage");
    EXPECT_STREQ(withText.what(), "EXCEPTION: no way, file x.cpp line 1207function GetMessage");
}

TEST(MessageExceptionsTest, BadRawMessageCarriesNothing) {
    static_assert(std::is_base_of_v<std::exception, base::BadRawMessageException>);
    // The standard leaves the default text to the library, so it is compared with that of a plain
    // std::exception and not with a literal.
    EXPECT_STREQ(base::BadRawMessageException().what(), std::exception().what());
}

// A web-style typed message keyed by GetType, and a raw type keyed through the traits template.
struct WebStyleMessage {
    // There is no GetPgn here, so the key can come only from GetType.
    uint8_t GetType() const { return 0x52; }
};
struct TraitKeyedRaw {
    uint16_t code = 0;
};

}  // namespace qel::test::fw

// A specialization has to be declared in a namespace that encloses the template, so the test
// namespace is closed for it and reopened below. It also has to come before the first use of the
// key of this type.
template <>
struct qel::base::MessageKeyTraits<qel::test::fw::TraitKeyedRaw> {
    // The offset proves that the key went through this function and was not read from the field: 5
    // becomes 1005. The sum is computed as unsigned int, so a large code does not wrap at 16 bits.
    static uint32_t Get(const qel::test::fw::TraitKeyedRaw& raw) { return raw.code + 1000u; }
};

namespace qel::test::fw {

// One check for each way a key is obtained here: the CAN message, a free function, GetPgn, GetType
// and the traits template. The values all differ, so a mix-up between them would show.
TEST(MessageKeyTest, EveryKindOfTypeHasItsKey) {
    core::n2k::CanRawMessage can;
    can.pgn = 126720;
    EXPECT_EQ(base::GetKeyOf(can), 126720u);
    EXPECT_EQ(base::GetKeyOf(Raw{77, {}}), 77u);
    EXPECT_EQ(base::GetKeyOf(Alpha{}), kKey);
    EXPECT_EQ(base::GetKeyOf(WebStyleMessage{}), 0x52u);
    EXPECT_EQ(base::GetKeyOf(TraitKeyedRaw{5}), 1005u);
}

}  // namespace qel::test::fw
