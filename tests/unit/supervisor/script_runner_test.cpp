/*
 * Starts small scripts through ScriptRunner and checks what they receive and what comes back. Run
 * gives only a status and Capture the output as well; both use the form of a wait status, with the
 * exit code in the second byte, which ExitCode extracts. The scripts live in a temporary directory
 * that each test creates for itself.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_directory.h"
#include "support/test_scripts.h"
#include "supervisor/script_runner.h"

namespace qel::supervisor {
namespace {

using test::TempDirectory;
using test::TestScripts;

TEST(ScriptRunnerTest, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
    TempDirectory directory;
    TestScripts scripts(directory.Path());
    const std::string tool = scripts.Add("tool");
    // If a shell read this text, the quote and semicolon would start one command and $( ) another,
    // each leaving a file behind.
    const std::string hostile = "x'; touch " + directory.File("pwned") + "; $(touch " + directory.File("pwned2") + ")";

    EXPECT_EQ(ScriptRunner().Run({tool, hostile, "two words"}), 0);

    EXPECT_EQ(scripts.Calls(), (std::vector<std::string>{"tool " + hostile + " two words"}));
    EXPECT_FALSE(TempDirectory::Exists(directory.File("pwned")));
    EXPECT_FALSE(TempDirectory::Exists(directory.File("pwned2")));
}

TEST(ScriptRunnerTest, StatusesAndOutput) {
    TempDirectory directory;
    TestScripts scripts(directory.Path());
    const std::string tool = scripts.Add("tool");
    scripts.SetExitCode("tool", "fail", 3);
    scripts.SetOutput("tool", "print", "10.0.0.1\nsecond line\n");
    const ScriptRunner runner;

    // Exit code 3 arrives as 3 * 256 = 768, so the status must not be compared with 3 directly.
    EXPECT_EQ(runner.Run({tool, "fail"}), 3 << 8);
    EXPECT_EQ(ScriptRunner::ExitCode(runner.Run({tool, "fail"})), 3);
    const ScriptRunner::Output printed = runner.Capture({tool, "print"});
    EXPECT_EQ(printed.status, 0);
    EXPECT_EQ(printed.text, "10.0.0.1\nsecond line\n");

    // Missing or not executable: what a shell reports for a command it cannot run.
    TempDirectory::Write(directory.File("plain"), "#!/bin/sh\nexit 0\n");
    // The empty name is the third case: it must be reported like the others, with no output.
    for (const std::string& missing : {directory.File("absent"), directory.File("plain"), std::string()}) {
        EXPECT_EQ(runner.Run({missing}), ScriptRunner::kNotStartedStatus) << missing;
        const ScriptRunner::Output output = runner.Capture({missing});
        EXPECT_EQ(output.status, ScriptRunner::kNotStartedStatus);
        EXPECT_EQ(output.text, "");
    }
    // -1 is not the status of a finished program. It gives 255, so a caller that tests for zero
    // sees a failure.
    EXPECT_EQ(ScriptRunner::ExitCode(-1), 255);
}

TEST(ScriptRunnerTest, LongOutputIsReadWhole) {
    TempDirectory directory;
    TestScripts scripts(directory.Path());
    const std::string tool = scripts.Add("tool");
    // Larger than the usual pipe buffer of 65536 bytes on Linux. Waiting for the program to end
    // before reading would block both sides, and a single read would return only a part.
    const std::string text(200000, 'a');
    scripts.SetOutput("tool", "long", text);
    EXPECT_EQ(ScriptRunner().Capture({tool, "long"}).text, text);
}

TEST(ScriptRunnerTest, ProgramsInheritNoOtherDescriptors) {
    TempDirectory directory;
    TestScripts scripts(directory.Path());
    // A descriptor of the supervisor's own that is not marked close-on-exec.
    const int fd = ::open(directory.File("held").c_str(), O_WRONLY | O_CREAT, 0600);
    // 0 to 2 are the standard streams, which a program has open anyway; the test needs a number
    // beyond them.
    ASSERT_GE(fd, 3);
    // $$ is the script's own process, so the entry under /proc exists only if the descriptor was
    // inherited. Exit code 9 then reports it.
    const std::string tool = scripts.Add("tool", "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then exit 9; fi");
    EXPECT_EQ(ScriptRunner().Run({tool}), 0);
    EXPECT_EQ(ScriptRunner().Capture({tool}).status, 0);
    ::close(fd);
}

TEST(ScriptRunnerTest, ScriptWithoutAnInterpreterLineRunsWithTheShell) {
    TempDirectory directory;
    const std::string script = directory.File("no-shebang.sh");
    // Without a #! line the system refuses to execute the file directly, so the runner has to pass
    // it to a shell. The script prints its own name and each argument followed by a bar, which
    // shows that "a b" stays one argument and $c is not expanded.
    TempDirectory::Write(script, "printf '%s|' \"$0\" \"$@\"\nexit 4\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const ScriptRunner runner;

    const ScriptRunner::Output byPath = runner.Capture({script, "a b", "$c"});
    EXPECT_EQ(byPath.status, 4 << 8);
    EXPECT_EQ(byPath.text, script + "|a b|$c|");

    // Found on the search path, as the image's scripts are.
    const char* oldPath = ::getenv("PATH");
    // Copied before PATH is changed, because setenv may invalidate the pointer that getenv
    // returned.
    const std::string saved = oldPath != nullptr ? oldPath : "";
    ::setenv("PATH", (directory.Path() + ":" + saved).c_str(), 1);
    // Given by name only, the script still sees its full path as $0, since the directory was put
    // first in PATH.
    const ScriptRunner::Output byName = runner.Capture({"no-shebang.sh", "x"});
    EXPECT_EQ(runner.Run({"no-shebang.sh"}), 4 << 8);
    ::setenv("PATH", saved.c_str(), 1);
    // Checked only after PATH is restored, so later tests get the old value back whatever the
    // results are.
    EXPECT_EQ(byName.status, 4 << 8);
    EXPECT_EQ(byName.text, script + "|x|");
}

}  // namespace
}  // namespace qel::supervisor
