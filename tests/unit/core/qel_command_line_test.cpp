// The daemon's command line: which switches are set, the CAN interface, the help and the errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/qel_command_line.h"

namespace qel::test {
namespace {

using ::testing::HasSubstr;

// Builds an argv as main would get it. The program name goes in first because inserting can move
// the strings, and the pointers taken afterwards must stay valid until Parse returns.
core::QelCommandLine Parse(std::vector<std::string> words) {
    words.insert(words.begin(), "qel");
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    // C and C++ promise that argv[argc] is null. The count passed below is that of the words,
    // without this entry.
    argv.push_back(nullptr);
    return core::QelCommandLine::Parse(static_cast<int>(words.size()), argv.data());
}

TEST(QelCommandLineTest, SwitchesAndCanInterface) {
    const core::QelCommandLine none = Parse({});
    EXPECT_FALSE(none.help || none.daemon || none.debug || none.trace || none.quiet || none.canGiven);
    EXPECT_TRUE(none.canInterfaceName.empty());

    // The second -d shows that a repeated switch is accepted, and -c takes its value from the next
    // word.
    const core::QelCommandLine all = Parse({"-D", "-d", "-t", "-q", "-c", "vcan1", "-d"});
    EXPECT_TRUE(all.daemon && all.debug && all.trace && all.quiet && all.canGiven);
    EXPECT_FALSE(all.help);
    EXPECT_EQ(all.canInterfaceName, "vcan1");

    // The long form carries its value after an equals sign.
    const core::QelCommandLine longForms = Parse({"--daemon", "--debug", "--trace", "--quiet", "--can=can1"});
    EXPECT_TRUE(longForms.daemon && longForms.debug && longForms.trace && longForms.quiet);
    EXPECT_EQ(longForms.canInterfaceName, "can1");
}

TEST(QelCommandLineTest, HelpListsEveryOption) {
    const core::QelCommandLine help = Parse({"--help"});
    ASSERT_TRUE(help.help);
    for (const char* text : {" - example command line options", "-c, --can", "can interface", "-D, --daemon",
                             "run as daemon", "-d, --debug", "print debug info", "-t, --trace", "print trace info",
                             "-q, --quiet", "do not write logs to standard output", "--help", "Print help"}) {
        // Looks for fragments, so column widths and line breaks in the help may change freely.
        EXPECT_THAT(help.helpText, HasSubstr(text));
    }
}

TEST(QelCommandLineTest, MalformedLinesThrowWithTheParsersExplanation) {
    // An unknown long and short option, the interface option without its value in both forms, and
    // a value given to a plain switch.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"-x"}, {"-c"}, {"--can"}, {"--daemon=yes"}}) {
        try {
            Parse(words);
            // Reached when nothing was thrown. The failure is not fatal, so the remaining lines
            // are still tried.
            ADD_FAILURE() << "accepted: " << words.front();
        } catch (const std::invalid_argument& e) {
            // Another exception type would pass this handler and fail the test.
            EXPECT_NE(std::string(e.what()), "") << words.front();
        }
    }
}

}  // namespace
}  // namespace qel::test
