/*
 * Runs LoggerConfigurator against real files in a temporary directory and checks what
 * easylogging++ writes to them and to standard output. The tests give the configurator one path
 * per logger, call Configure, change switches that take effect through ApplyConfiguration, log
 * through LOG or CLOG, and read the files back line by line. Loggers and logging flags are global
 * to the process, so the fixture resets them before and after each test. Standard output is
 * captured from SetUp until the first TakeStdout, so a test has to log everything it wants to find
 * there before that call.
 */
#include "base/logger_configurator.h"

#include "support/temp_directory.h"

#include <easylogging++.h>
#include <gmock/gmock.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace qel::core {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Taken from the class rather than written as a number, so the sizes in the limit test follow a
// change of the limit.
constexpr std::size_t kLimit = LoggerConfigurator::kMaxLogFileSize;

// Each test gets its own directory for the log files, fresh loggers and a captured standard output
// (both loggers write to standard output unless told otherwise).
class LoggerConfiguratorTest : public testing::Test {
protected:
    void SetUp() override {
        _defaultFile = _dir.File("log/qel.log");
        _criticalFile = _dir.File("lib/qel/qel-critical.log");
        _ResetLoggers();
        testing::internal::CaptureStdout();
        _capturing = true;
    }

    void TearDown() override {
        // Failure messages of GoogleTest go to the captured output too: show them.
        const std::string out = TakeStdout();
        if (HasFailure()) {
            std::cout << out << std::flush;
        }
        // Runs before the fixture's members are destroyed, so the loggers are off their files by
        // the time _dir goes away.
        _ResetLoggers();
    }

    // Hands out the captured text once and ends the capture; a later call gives an empty string.
    // That lets TearDown call it whether or not the test already did.
    std::string TakeStdout() {
        if (!_capturing) {
            return "";
        }
        _capturing = false;
        return testing::internal::GetCapturedStdout();
    }

    // A log path below a regular file: not even root can create it.
    std::string BlockedPath() const {
        qel::test::TempDirectory::Write(_dir.File("not-a-directory"), "");
        return _dir.File("not-a-directory/qel.log");
    }

    // A file that cannot be opened gives an empty vector, the same as an empty file. Callers
    // therefore assert the number of lines before they index into them.
    static std::vector<std::string> ReadLines(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // The message of a line in the daemon's format "yy-MM-dd HH:mm:ss.mmm [LEVEL] message", or
    // "<bad line>" when the line has another form. (std::regex draws false warnings from g++ 12
    // under the sanitizers, hence the hand-made match.)
    static std::string MessageOf(const std::string& line, const std::string& level) {
        // A pattern in which '0' stands for any digit and every other character for itself. It is
        // 22 characters long, so with the tag "[INFO] " of 7 characters the message starts at
        // index 29.
        const std::string stamp = "00-00-00 00:00:00.000 ";
        const std::string tag = "[" + level + "] ";
        // The length is checked first because compare throws when its start lies past the end of
        // the line, and the loop below indexes the line without a check.
        if (line.size() < stamp.size() + tag.size() || line.compare(stamp.size(), tag.size(), tag) != 0) {
            return "<bad line>";
        }
        for (std::size_t i = 0; i < stamp.size(); ++i) {
            const bool digitWanted = stamp[i] == '0';
            // The cast matters for bytes above 127: isdigit is undefined for negative values,
            // which a plain char can hold.
            const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
            if (digitWanted ? !digit : line[i] != stamp[i]) {
                return "<bad line>";
            }
        }
        return line.substr(stamp.size() + tag.size());
    }

    // One level applies to the whole file. A line of another level turns into "<bad line>" instead
    // of being skipped, so a comparison of the list also proves that no other level was written.
    static std::vector<std::string> MessagesOf(const std::string& path, const std::string& level = "INFO") {
        std::vector<std::string> messages;
        for (const std::string& line : ReadLines(path)) {
            messages.push_back(MessageOf(line, level));
        }
        return messages;
    }

    qel::test::TempDirectory _dir;
    std::string _defaultFile;
    std::string _criticalFile;

private:
    static void _ResetLoggers() {
        // Flags belong to the whole process, so one set during an earlier test would still be in
        // force here.
        el::Loggers::removeFlag(el::LoggingFlag::StrictLogFileSizeCheck);
        // A log capture of another test may have left every level on for the whole program.
        el::Loggers::removeFlag(el::LoggingFlag::HierarchicalLogging);
        // The critical logger is dropped entirely, while the default one is kept and reset in
        // place below.
        el::Loggers::unregisterLogger(LoggerConfigurator::kCriticalLoggerId);
        el::Logger* logger = el::Loggers::getLogger(LoggerConfigurator::kDefaultLoggerId);
        // Reconfiguring a logger does not replace its log builder, so one installed by an earlier
        // test has to be swapped out separately.
        logger->setLogBuilder(std::make_shared<el::base::DefaultLogBuilder>());
        el::Configurations quiet;
        // Has to come before the overrides: the defaults set values of their own for file and
        // standard output, which would undo "false".
        quiet.setToDefault();
        quiet.setGlobally(el::ConfigurationType::ToFile, "false");
        quiet.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
        el::Loggers::reconfigureLogger(logger, quiet);
    }

    // True from CaptureStdout until the captured text is taken; guards against ending the same
    // capture twice.
    bool _capturing = false;
};

TEST_F(LoggerConfiguratorTest, WritesEveryLevelInTheDaemonFormatToSeparateFiles) {
    LoggerConfigurator configurator(_defaultFile, _criticalFile);
    configurator.Configure();

    LOG(INFO) << "info line";
    LOG(WARNING) << "warning line";
    LOG(ERROR) << "error line";
    LOG(DEBUG) << "debug line";
    LOG(TRACE) << "trace line";
    CLOG(INFO, "critical") << "watchdog report";
    CLOG(ERROR, "critical") << "watchdog failure";

    const auto defaultLines = ReadLines(_defaultFile);
    // The exact count also shows that the two lines of the critical logger did not land in this
    // file.
    ASSERT_EQ(defaultLines.size(), 5u);
    EXPECT_EQ(MessageOf(defaultLines[0], "INFO"), "info line");
    EXPECT_EQ(MessageOf(defaultLines[1], "WARNING"), "warning line");
    EXPECT_EQ(MessageOf(defaultLines[2], "ERROR"), "error line");
    EXPECT_EQ(MessageOf(defaultLines[3], "DEBUG"), "debug line");
    EXPECT_EQ(MessageOf(defaultLines[4], "TRACE"), "trace line");

    const auto criticalLines = ReadLines(_criticalFile);
    ASSERT_EQ(criticalLines.size(), 2u);
    EXPECT_EQ(MessageOf(criticalLines[0], "INFO"), "watchdog report");
    EXPECT_EQ(MessageOf(criticalLines[1], "ERROR"), "watchdog failure");

    // Without the quiet and daemon switches both loggers also write to standard output.
    const std::string out = TakeStdout();
    EXPECT_THAT(out, HasSubstr("[INFO] info line\n"));
    EXPECT_THAT(out, HasSubstr("[INFO] watchdog report\n"));
}

TEST_F(LoggerConfiguratorTest, DebugAndTraceSwitchesActOnTheDefaultLoggerOnly) {
    LoggerConfigurator configurator(_defaultFile, _criticalFile);
    configurator.Configure();
    // Each switch is applied on its own, so the second ApplyConfiguration must not bring the debug
    // level back.
    configurator.SetLevelEnabled(el::Level::Debug, false);
    configurator.ApplyConfiguration();
    configurator.SetLevelEnabled(el::Level::Trace, false);
    configurator.ApplyConfiguration();

    LOG(DEBUG) << "hidden debug";
    LOG(TRACE) << "hidden trace";
    LOG(INFO) << "shown info";
    CLOG(DEBUG, "critical") << "critical debug";
    CLOG(TRACE, "critical") << "critical trace";

    EXPECT_THAT(MessagesOf(_defaultFile), ElementsAre("shown info"));
    const auto criticalLines = ReadLines(_criticalFile);
    ASSERT_EQ(criticalLines.size(), 2u);
    EXPECT_EQ(MessageOf(criticalLines[0], "DEBUG"), "critical debug");
    EXPECT_EQ(MessageOf(criticalLines[1], "TRACE"), "critical trace");

    // The log-level call: a fresh configurator holding only the two Enabled entries. It turns the
    // levels back on and keeps file, format and standard output as they were.
    LoggerConfigurator levelCall;
    // This object was given no paths and Configure is not called on it, so whatever it leaves
    // unset has to come from the loggers' current state.
    levelCall.SetLevelEnabled(el::Level::Trace, true);
    levelCall.ApplyConfiguration();
    levelCall.SetLevelEnabled(el::Level::Debug, true);
    levelCall.ApplyConfiguration();

    LOG(DEBUG) << "debug again";
    LOG(TRACE) << "trace again";
    const auto defaultLines = ReadLines(_defaultFile);
    // Three lines are "shown info" plus the two new ones: the second configurator neither emptied
    // the file nor moved the output elsewhere.
    ASSERT_EQ(defaultLines.size(), 3u);
    EXPECT_EQ(MessageOf(defaultLines[1], "DEBUG"), "debug again");
    EXPECT_EQ(MessageOf(defaultLines[2], "TRACE"), "trace again");
    EXPECT_THAT(TakeStdout(), HasSubstr("[TRACE] trace again\n"));
}

TEST_F(LoggerConfiguratorTest, QuietStopsStandardOutputOfTheDefaultLoggerOnly) {
    LoggerConfigurator configurator(_defaultFile, _criticalFile);
    configurator.Configure();
    LOG(INFO) << "before quiet";
    configurator.SetStandardOutput(false);
    configurator.ApplyConfiguration();

    LOG(INFO) << "file only";
    LOG(ERROR) << "error file only";
    CLOG(WARNING, "critical") << "critical everywhere";

    const std::string out = TakeStdout();
    EXPECT_THAT(out, HasSubstr("[INFO] before quiet\n"));
    // "file only" is also the end of "error file only", so this one check covers both lines logged
    // after the switch.
    EXPECT_THAT(out, Not(HasSubstr("file only")));
    EXPECT_THAT(out, HasSubstr("[WARNING] critical everywhere\n"));
    const auto defaultLines = ReadLines(_defaultFile);
    ASSERT_EQ(defaultLines.size(), 3u);
    EXPECT_EQ(MessageOf(defaultLines[1], "INFO"), "file only");
    EXPECT_EQ(MessageOf(defaultLines[2], "ERROR"), "error file only");
    EXPECT_THAT(MessagesOf(_criticalFile, "WARNING"), ElementsAre("critical everywhere"));
}

// A file that has reached the limit is emptied before the next line; the line that made it reach
// the limit stays until then. An old file left by an earlier run counts the same way.
TEST_F(LoggerConfiguratorTest, EmptiesAFileThatReachedTheLimitBeforeTheNextLine) {
    // Takes the file across the limit from both sides. With kLimit - 1 bytes the first line is
    // appended and pushes the file over, so the second line empties it and stands alone. With
    // kLimit bytes the first line already empties it, and the second is then added to a small
    // file.
    struct Case {
        const char* name;
        std::size_t existingSize;
        bool firstLineEmptiesFile;
    };
    const Case cases[] = {
        {"one byte below the limit", kLimit - 1, false},
        {"exactly at the limit", kLimit, true},
        {"above the limit", kLimit + 4096, true},
    };
    for (const bool critical : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(critical ? "critical: " : "default: ") + c.name);
            // Logger letter plus size gives each of the six combinations its own directory, so no
            // row sees the files of another.
            const std::string sub = std::string(critical ? "c" : "d") + std::to_string(c.existingSize);
            const std::string defaultFile = _dir.File(sub + "/qel.log");
            const std::string criticalFile = _dir.File(sub + "/qel-critical.log");
            const std::string& file = critical ? criticalFile : defaultFile;
            fs::create_directories(_dir.File(sub));
            // The newline counts towards the size, giving exactly existingSize bytes, and it makes
            // the next log entry start on a line of its own.
            qel::test::TempDirectory::Write(file, std::string(c.existingSize - 1, 'o') + "\n");

            LoggerConfigurator configurator(defaultFile, criticalFile);
            configurator.Configure();
            // A later log-level call must not lose the limit.
            LoggerConfigurator levelCall;
            levelCall.SetLevelEnabled(el::Level::Debug, true);
            levelCall.ApplyConfiguration();

            auto log = [critical](const std::string& text) {
                if (critical) {
                    CLOG(INFO, "critical") << text;
                } else {
                    LOG(INFO) << text;
                }
            };

            log("first");
            const auto afterFirst = ReadLines(file);
            ASSERT_FALSE(afterFirst.empty());
            EXPECT_EQ(MessageOf(afterFirst.back(), "INFO"), "first");
            if (c.firstLineEmptiesFile) {
                EXPECT_EQ(afterFirst.size(), 1u);
            } else {
                // Old content, the new line and its newline add up to the file size, which shows
                // that nothing was cut from the old content.
                EXPECT_EQ(fs::file_size(file), c.existingSize + afterFirst.back().size() + 1);
            }

            log("second");
            if (c.firstLineEmptiesFile) {
                EXPECT_THAT(MessagesOf(file), ElementsAre("first", "second"));
            } else {
                EXPECT_THAT(MessagesOf(file), ElementsAre("second"));
            }
        }
    }
}

// A log file that cannot be created must not stop the daemon: that logger writes to standard
// output (even when quiet), the "default" logger says so once, and the other logger keeps its file.
TEST_F(LoggerConfiguratorTest, DefaultLoggerFallsBackToStandardOutputWhenItsFileCannotBeWritten) {
    const std::string blocked = BlockedPath();
    LoggerConfigurator configurator(blocked, _criticalFile);
    configurator.Configure();
    // Two more configurations follow the failed one. They must neither silence the fallback nor
    // repeat the warning.
    configurator.SetStandardOutput(false);
    configurator.ApplyConfiguration();
    configurator.SetLevelEnabled(el::Level::Debug, false);
    configurator.ApplyConfiguration();

    LOG(INFO) << "default goes out";
    LOG(DEBUG) << "debug stays off";
    CLOG(INFO, "critical") << "critical to file";

    const std::string out = TakeStdout();
    const std::string warning =
        "[WARNING] Cannot write log file " + blocked + ", logger \"default\" writes to standard output only.\n";
    EXPECT_THAT(out, HasSubstr(warning));
    // The first and the last occurrence are at the same position, so the warning was printed
    // exactly once.
    EXPECT_EQ(out.find(warning), out.rfind(warning)) << out;
    EXPECT_THAT(out, HasSubstr("[INFO] default goes out\n"));
    EXPECT_THAT(out, Not(HasSubstr("debug stays off")));
    EXPECT_THAT(MessagesOf(_criticalFile), ElementsAre("critical to file"));
    EXPECT_FALSE(fs::exists(blocked));
}

TEST_F(LoggerConfiguratorTest, CriticalLoggerFallsBackToStandardOutputWhenItsFileCannotBeWritten) {
    const std::string blocked = BlockedPath();
    LoggerConfigurator configurator(_defaultFile, blocked);
    configurator.Configure();
    configurator.SetStandardOutput(false);
    configurator.ApplyConfiguration();

    CLOG(INFO, "critical") << "report goes out";
    LOG(INFO) << "default to file";

    const std::string out = TakeStdout();
    EXPECT_THAT(out, HasSubstr("[INFO] report goes out\n"));
    EXPECT_THAT(out, Not(HasSubstr("default to file")));
    // The default logger reports the failure of the critical one, so the warning is expected as
    // the first line of the default file, ahead of the test's own message.
    const std::string warning =
        "Cannot write log file " + blocked + ", logger \"critical\" writes to standard output only.";
    const auto defaultLines = ReadLines(_defaultFile);
    ASSERT_EQ(defaultLines.size(), 2u);
    EXPECT_EQ(MessageOf(defaultLines[0], "WARNING"), warning);
    EXPECT_EQ(MessageOf(defaultLines[1], "INFO"), "default to file");
    EXPECT_FALSE(fs::exists(blocked));
}

}  // namespace
}  // namespace qel::core
