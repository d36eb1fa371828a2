// SafeFileReader and SafeFileWriter: which copy is read, what a failed save leaves on disk, and
// that a save cut short at any step (as by a power cut) always leaves a whole file to read.
#include "base/safe_file_reader.h"
#include "base/safe_file_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_directory.h"

namespace qel::base {
namespace {

using qel::test::TempDirectory;
using Copy = std::optional<std::string>;  // contents of one copy; nothing when it does not exist

class SafeFileTest : public ::testing::Test {
protected:
    void Prepare(const Copy& file, const Copy& newCopy, const Copy& oldCopy) {
        for (const std::string& path : {_file, _new, _old}) {
            std::filesystem::remove_all(path);
        }
        if (file) TempDirectory::Write(_file, *file);
        if (newCopy) TempDirectory::Write(_new, *newCopy);
        if (oldCopy) TempDirectory::Write(_old, *oldCopy);
    }

    Copy ReadBack() {
        SafeFileReader reader(_file);
        if (!reader.Read()) {
            return std::nullopt;
        }
        return reader.GetText();
    }

    TempDirectory _dir;
    std::string _file = _dir.File("settings.json");
    std::string _new = _file + ".new";
    std::string _old = _file + ".old";
    qel::test::LogCapture _log;
};

std::string MissingLine(const std::string& file) {
    return "SafeFileReader failed to read file " + file + " (also tried .new and .old).";
}

// ---- Reader ----

TEST_F(SafeFileTest, ReaderTakesFirstNonEmptyCopy) {
    struct Case {
        const char* name;
        Copy file, newCopy, oldCopy;
        Copy expected;
    };
    const std::vector<Case> cases = {
        {"all three present", "file", "new", "old", "file"},
        {"file missing", std::nullopt, "new", "old", "new"},
        {"empty file, no .new", "", std::nullopt, "old", "old"},
        {"empty file and .new", "", "", "old", "old"},
        {"only .new", std::nullopt, "new", std::nullopt, "new"},
        {"all missing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"all empty", "", "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _log.Clear();
        Prepare(c.file, c.newCopy, c.oldCopy);
        SafeFileReader reader(_file);
        EXPECT_EQ(reader.Read(), c.expected.has_value());
        EXPECT_EQ(reader.WasRead(), c.expected.has_value());
        EXPECT_EQ(reader.GetText(), c.expected.value_or(""));
        EXPECT_EQ(_log.Messages("ERROR"),
                  c.expected ? std::vector<std::string>{} : std::vector<std::string>{MissingLine(_file)});
    }
}

TEST_F(SafeFileTest, ReaderSkipsCopyThatIsNotARegularFile) {
    std::filesystem::create_directory(_file);
    TempDirectory::Write(_new, "new");
    SafeFileReader reader(_file);
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetText(), "new");
}

TEST_F(SafeFileTest, ReaderKeepsBinaryBytesAndReplacesThemOnRereading) {
    const std::string binary("a\0b\xff\n", 5);
    TempDirectory::Write(_file, binary);
    SafeFileReader reader(_file);
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetData(), std::vector<char>(binary.begin(), binary.end()));

    TempDirectory::Write(_file, "second");
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetText(), "second");
}

TEST_F(SafeFileTest, ReaderKeepsItsOwnCopyOfTheFileName) {
    TempDirectory::Write(_file, "contents");
    std::string name = _file;
    SafeFileReader reader(name);
    name.assign(4096, 'x');  // the caller's string changes (or dies) before Read
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.GetText(), "contents");
    EXPECT_EQ(reader.GetFileName(), _file);
}

// ---- Writer ----

TEST_F(SafeFileTest, SaveLeavesOnlyTheNewFile) {
    struct Case {
        const char* name;
        Copy file, newCopy, oldCopy;
    };
    const std::vector<Case> cases = {
        {"first save", std::nullopt, std::nullopt, std::nullopt},
        {"over an existing file", "previous contents", std::nullopt, std::nullopt},
        {"stale copies of earlier saves", "previous", "torn", "older"},
    };
    const std::string contents("{\"key\":\"v\0\xff\"}", 14);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prepare(c.file, c.newCopy, c.oldCopy);
        SafeFileWriter writer(_file, std::vector<char>(contents.begin(), contents.end()));
        EXPECT_TRUE(writer.Save());
        EXPECT_EQ(TempDirectory::Read(_file), contents);
        EXPECT_FALSE(TempDirectory::Exists(_new));
        EXPECT_FALSE(TempDirectory::Exists(_old));
    }
    EXPECT_TRUE(_log.Messages("ERROR").empty());
}

TEST_F(SafeFileTest, SaveWhoseNewCopyCannotBeCreatedChangesNothing) {
    TempDirectory::Write(_file, "previous");
    std::filesystem::create_directory(_new);  // opening it for writing fails

    SafeFileWriter writer(_file, std::string("next"));
    EXPECT_FALSE(writer.Save());
    EXPECT_EQ(TempDirectory::Read(_file), "previous");
    EXPECT_TRUE(std::filesystem::is_directory(_new));
    EXPECT_FALSE(TempDirectory::Exists(_old));
    EXPECT_EQ(_log.Messages("ERROR"), std::vector<std::string>{"Could not write to file " + _new});
}

TEST_F(SafeFileTest, FailedStepKeepsTheFileAndRemovesTheNewCopy) {
    struct Case {
        SaveStep step;
        bool saved;
        std::string file;   // contents of the file afterwards
        Copy oldCopy;       // what is left as ".old"
    };
    const std::vector<Case> cases = {
        {SaveStep::OpenNew, false, "previous", std::nullopt},
        {SaveStep::Write, false, "previous", std::nullopt},
        {SaveStep::Flush, false, "previous", std::nullopt},
        {SaveStep::Sync, false, "previous", std::nullopt},
        {SaveStep::Close, false, "previous", std::nullopt},
        {SaveStep::RemoveOld, false, "previous", std::nullopt},
        {SaveStep::RenameToOld, false, "previous", std::nullopt},
        {SaveStep::RenameNewToFile, false, "previous", std::nullopt},
        // The new file is already in place; the save is reported as not durable, the old copy kept.
        {SaveStep::SyncDirectory, false, "next", std::string("previous")},
        // The new file is in place and durable; a stale ".old" is harmless and goes at the next save.
        {SaveStep::RemoveOldAfter, true, "next", std::string("previous")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToString(c.step));
        _log.Clear();
        Prepare(std::string("previous"), std::nullopt, std::nullopt);
        SafeFileWriter writer(_file, std::string("next"));
        writer.SetStepHook([&](SaveStep step) { return step == c.step ? StepOutcome::Fail : StepOutcome::Proceed; });
        EXPECT_EQ(writer.Save(), c.saved);
        EXPECT_EQ(TempDirectory::Read(_file), c.file);
        EXPECT_FALSE(TempDirectory::Exists(_new));
        EXPECT_EQ(TempDirectory::Read(_old), c.oldCopy);
        EXPECT_EQ(ReadBack(), c.file);
        if (c.step <= SaveStep::RenameNewToFile) {
            EXPECT_EQ(_log.Count("Could not write to file " + _new, "ERROR"), 1u);
        } else {
            EXPECT_EQ(_log.Messages(c.saved ? "WARNING" : "ERROR").size(), 1u);
        }
    }
}

TEST_F(SafeFileTest, WriteRefusedByTheFileSystemKeepsTheFile) {
    TempDirectory::Write(_file, "previous");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // Any process may lower its own soft limit up to the hard one: this cannot be refused.
    limited.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
        std::signal(SIGXFSZ, previousHandler);
        FAIL() << "cannot lower the soft file-size limit: " << std::strerror(errno);
    }
    SafeFileWriter writer(_file, std::string(64 * 1024, 'x'));
    const bool result = writer.Save();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(result);
    EXPECT_EQ(TempDirectory::Read(_file), "previous");
    EXPECT_FALSE(TempDirectory::Exists(_new));
    EXPECT_EQ(_log.Count("Could not write to file " + _new + " (", "ERROR"), 1u);
}

TEST_F(SafeFileTest, OldCopyThatCannotBeRemovedStopsTheSave) {
    TempDirectory::Write(_file, "previous");
    std::filesystem::create_directory(_old);
    TempDirectory::Write(_old + "/inside", "x");  // a non-empty directory cannot be unlinked

    SafeFileWriter writer(_file, std::string("next"));
    EXPECT_FALSE(writer.Save());
    EXPECT_EQ(TempDirectory::Read(_file), "previous");
    EXPECT_FALSE(TempDirectory::Exists(_new));
    EXPECT_EQ(_log.Count("Could not write to file " + _new + " (remove old copy", "ERROR"), 1u);
}

// Every state a crash can leave, and a second save cut short at each of its steps from that state:
// the reader must get either what it got before that save or the whole new contents.
TEST_F(SafeFileTest, SaveCutShortAtAnyStepLeavesAWholeFile) {
    struct Start {
        const char* name;
        Copy file, newCopy, oldCopy;
        Copy visible;  // what the reader gets in this state
    };
    const std::vector<Start> starts = {
        {"no file yet", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"clean", "previous contents", std::nullopt, std::nullopt, "previous contents"},
        {"cut while writing .new", "previous contents", "torn", std::nullopt, "previous contents"},
        {"cut before the renames", "previous contents", "next contents!", std::nullopt, "previous contents"},
        {"cut before removing a stale .old", "previous contents", "next contents!", "older",
         "previous contents"},
        {"cut between the renames", std::nullopt, "next contents!", "previous contents", "next contents!"},
        {"cut before removing .old", "next contents!", std::nullopt, "previous contents", "next contents!"},
        {"only .old left", std::nullopt, std::nullopt, "previous contents", "previous contents"},
        {"empty file beside .old", "", std::nullopt, "previous contents", "previous contents"},
        {"first save cut after closing .new", std::nullopt, "next contents!", std::nullopt, "next contents!"},
    };
    const std::string third = "third and longest contents";
    for (const Start& start : starts) {
        Prepare(start.file, start.newCopy, start.oldCopy);
        ASSERT_EQ(ReadBack(), start.visible) << start.name;

        for (int cutAt = 0;; ++cutAt) {
            SCOPED_TRACE(std::string(start.name) + ", cut at step call " + std::to_string(cutAt));
            Prepare(start.file, start.newCopy, start.oldCopy);
            int calls = 0;
            bool cut = false;
            bool swapped = false;
            SafeFileWriter writer(_file, third);
            writer.SetStepHook([&](SaveStep step) {
                // Once the new copy is complete and about to take the file's name, the old file is
                // out of the way and the reader gets the new contents, from ".new" or the file.
                swapped = swapped || step == SaveStep::RenameNewToFile;
                if (calls++ == cutAt) {
                    cut = true;
                    return StepOutcome::Abandon;
                }
                return StepOutcome::Proceed;
            });
            const bool saved = writer.Save();
            const Copy visible = ReadBack();
            if (!cut) {
                EXPECT_TRUE(saved);
                EXPECT_EQ(visible, third);
                break;
            }
            EXPECT_FALSE(saved);
            if (swapped) {
                EXPECT_EQ(visible, third);
            } else if (start.visible) {
                EXPECT_EQ(visible, start.visible);
            } else {
                EXPECT_TRUE(!visible || *visible == third);
            }

            // The next save after the crash completes and cleans up.
            SafeFileWriter next(_file, std::string("fourth"));
            EXPECT_TRUE(next.Save());
            EXPECT_EQ(TempDirectory::Read(_file), "fourth");
            EXPECT_FALSE(TempDirectory::Exists(_new));
            EXPECT_FALSE(TempDirectory::Exists(_old));
            ASSERT_LT(cutAt, 20) << "save never finished";
        }
    }
}

TEST_F(SafeFileTest, WriterNotSavedExplicitlySavesWhenDestroyed) {
    TempDirectory::Write(_file, "previous");
    {
        SafeFileWriter writer(_file);
        writer.Append("key=");
        writer.Append("value\n", 6);
    }
    EXPECT_EQ(TempDirectory::Read(_file), "key=value\n");

    // A writer whose save failed does not try again behind the caller's back.
    {
        SafeFileWriter writer(_file, std::string("later"));
        writer.SetStepHook([](SaveStep step) { return step == SaveStep::Sync ? StepOutcome::Fail : StepOutcome::Proceed; });
        EXPECT_FALSE(writer.Save());
    }
    EXPECT_EQ(TempDirectory::Read(_file), "key=value\n");
}

}  // namespace
}  // namespace qel::base
