// The command line of qel-supervisor: the flags, the help and what is refused.
#include "supervisor/supervisor_command_line.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qel::supervisor {
namespace {

// Feeds SupervisorCommandLine::Parse the way main would: the helper puts a program name in front
// and passes pointers into its own copies of the strings. The name has to be inserted before the
// pointers are collected, since inserting moves the strings; {"-dq"} thus arrives as two
// arguments. The tests then read the resulting flags and help text, or expect an exception.
SupervisorCommandLine Parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "qel-supervisor");
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    return SupervisorCommandLine::Parse(static_cast<int>(argv.size()), argv.data());
}

TEST(SupervisorCommandLineTest, FlagsInShortAndLongForm) {
    const SupervisorCommandLine none = Parse({});
    EXPECT_FALSE(none.help || none.daemon || none.debug || none.trace || none.quiet);
    const SupervisorCommandLine shortForm = Parse({"-D", "-d", "-t", "-q"});
    EXPECT_TRUE(shortForm.daemon && shortForm.debug && shortForm.trace && shortForm.quiet);
    const SupervisorCommandLine longForm = Parse({"--daemon", "--debug", "--trace", "--quiet"});
    EXPECT_TRUE(longForm.daemon && longForm.debug && longForm.trace && longForm.quiet);
    const SupervisorCommandLine combined = Parse({"-dq"});
    EXPECT_TRUE(combined.debug && combined.quiet && !combined.daemon);
}

TEST(SupervisorCommandLineTest, HelpListsTheOptions) {
    const SupervisorCommandLine help = Parse({"--help", "-D"});
    EXPECT_TRUE(help.help);
    for (const char* text : {" - example command line options", "-D, --daemon", "run as daemon",
                             "-q, --quiet", "do not write logs to standard output", "--help", "Print help"}) {
        EXPECT_NE(help.helpText.find(text), std::string::npos) << text;
    }
    // The help text is filled in only when help was asked for.
    EXPECT_TRUE(Parse({}).helpText.empty());
}

TEST(SupervisorCommandLineTest, RefusesWhatIsNotDeclared) {
    // Covers an undeclared long option, an undeclared short one, a value given to a plain flag,
    // and "-h", as help has only its long form.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--can", "vcan0"}, {"-x"}, {"--daemon=yes"}, {"-h"}}) {
        EXPECT_THROW(Parse(arguments), std::invalid_argument) << arguments[0];
    }
}

}  // namespace
}  // namespace qel::supervisor
