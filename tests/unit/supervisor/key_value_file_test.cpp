// The supervisor's key-value settings files: the written format, the lenient reading rules, and
// that a save replaces the file whole, through the ".new"/".old" copies a cut-short save leaves.
#include "supervisor/key_value_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/log_capture.h"
#include "support/temp_directory.h"

namespace qel::supervisor {
namespace {

using ::qel::test::TempDirectory;
using Map = KeyValueFile::Map;

// The members are built in declaration order: _path needs _dir, and _file needs _path. Moving one
// up would use a member before it is constructed.
class KeyValueFileTest : public ::testing::Test {
protected:
    TempDirectory _dir;
    std::string _path = _dir.File("settings.cfg");
    KeyValueFile _file{_path};
    ::qel::test::LogCapture _log;
};

TEST_F(KeyValueFileTest, ReadsLinesByTheLenientRules) {
    struct Case {
        const char* name;
        const char* text;
        Map expected;
    };
    // A line counts only with an = and something after it: key= is dropped, while key="" stores an
    // empty value. Quotes come off only when the value starts with one, so in the row with blanks
    // around = the value keeps its leading blank and both quotes.
    const Case cases[] = {
        {"quoted value", "key=\"value\"\n", {{"key", "value"}}},
        {"unquoted value", "key=value\n", {{"key", "value"}}},
        {"blanks after the closing quote", "key=\"value\"  \t\n", {{"key", "value"}}},
        {"CR LF line ends", "a=\"1\"\r\nb=\"2\"\r\n", {{"a", "1"}, {"b", "2"}}},
        {"blanks around = belong to key and value", "key = \"v\"\n", {{"key ", " \"v\""}}},
        {"nothing after =", "key=\nother=\"x\"\n", {{"other", "x"}}},
        {"no =", "just text\nother=\"x\"\n", {{"other", "x"}}},
        {"two quotes read as empty", "key=\"\"\n", {{"key", ""}}},
        {"a single quote reads as empty", "key=\"\n", {{"key", ""}}},
        {"escaped quotes", "key=\"say \\\"hi\\\"\"\n", {{"key", "say \"hi\""}}},
        {"only the first = splits", "key=\"a=b\"\n", {{"key", "a=b"}}},
        {"last line of a key wins", "key=\"1\"\nkey=\"2\"\n", {{"key", "2"}}},
        {"no final line feed", "key=\"v\"", {{"key", "v"}}},
        {"empty text", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeyValueFile::Parse(c.text), c.expected);
    }
}

TEST_F(KeyValueFileTest, WritesSortedEscapedLines) {
    // The keys are given out of order and must come out sorted, with clientssid before the longer
    // clientssidhidden. The value k"ey is written as k\"ey inside its quotes.
    EXPECT_EQ(KeyValueFile::Format({{"wifimode", "CLIENT"},
                                    {"clientssidhidden", "false"},
                                    {"clientssid", "Boat"},
                                    {"clientkey", "k\"ey"}}),
              "clientkey=\"k\\\"ey\"\nclientssid=\"Boat\"\nclientssidhidden=\"false\"\nwifimode=\"CLIENT\"\n");
    EXPECT_EQ(KeyValueFile::Format({}), "");
}

TEST_F(KeyValueFileTest, EveryWrittenValueReadsBackUnchanged) {
    // A value ending in a backslash puts it right beside the closing quote, where the pair could
    // be read as an escaped quote. Padding must survive too, although blanks after the closing
    // quote are ignored.
    const std::string values[] = {
        "",     "plain", "\"",        "\"\"",       "a\\",        "\\\"",  "ends with backslash\\",
        "  padded  ", "tab\tinside", "\"quoted\"", "x=y=z", "ümlaut"};
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(_file.Set("key", value));
        EXPECT_EQ(_file.Get("key"), value);
    }
}

TEST_F(KeyValueFileTest, SetOnAMissingFileCreatesIt) {
    EXPECT_EQ(_file.Get("adminpassword"), "");
    EXPECT_TRUE(_file.Set("adminpassword", "x"));
    EXPECT_EQ(TempDirectory::Read(_path), "adminpassword=\"x\"\n");
}

TEST_F(KeyValueFileTest, SetRewritesTheWholeFileInKeyOrder) {
    // Set keeps the other keys but not the other text: the junk line goes, and the two alpha lines
    // shrink to one with the last value.
    TempDirectory::Write(_path, "zeta=\"1\"\njunk line\nalpha=\"old\"\nalpha=\"new\"\n");
    ASSERT_TRUE(_file.Set("mid", "m"));
    EXPECT_EQ(TempDirectory::Read(_path), "alpha=\"new\"\nmid=\"m\"\nzeta=\"1\"\n");
}

TEST_F(KeyValueFileTest, SaveDropsKeysNotInTheMap) {
    TempDirectory::Write(_path, "clientkey=\"k\"\nclientssid=\"s\"\nwifimode=\"CLIENT\"\n");
    ASSERT_TRUE(_file.Save({{"hotspotkey", "h"}, {"hotspotssid", "Unit"}, {"wifimode", "HOTSPOT"}}));
    EXPECT_EQ(TempDirectory::Read(_path), "hotspotkey=\"h\"\nhotspotssid=\"Unit\"\nwifimode=\"HOTSPOT\"\n");
}

TEST_F(KeyValueFileTest, EmptyMapGivesEmptyFileAndEmptyFileGivesEmptyMap) {
    ASSERT_TRUE(_file.Save({}));
    EXPECT_EQ(TempDirectory::Read(_path), "");
    EXPECT_TRUE(_file.Load().empty());
}

TEST_F(KeyValueFileTest, ReadsTheCopyACutShortSaveLeft) {
    struct Case {
        const char* name;
        std::optional<std::string> file, newCopy, oldCopy;
        std::string expected;
    };
    // The order of preference is the file, then .new, then .old; a .new beside an existing file is
    // ignored.
    const Case cases[] = {
        {"file present", "k=\"file\"\n", "k=\"new\"\n", std::nullopt, "file"},
        {"moved aside, new complete", std::nullopt, "k=\"new\"\n", "k=\"old\"\n", "new"},
        {"only the old copy", std::nullopt, std::nullopt, "k=\"old\"\n", "old"},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A settings file left by the first row would win over the copies in the later ones.
        // Removing a path that does not exist is no error.
        for (const std::string suffix : {"", ".new", ".old"}) {
            std::filesystem::remove(_path + suffix);
        }
        if (c.file) TempDirectory::Write(_path, *c.file);
        if (c.newCopy) TempDirectory::Write(_path + ".new", *c.newCopy);
        if (c.oldCopy) TempDirectory::Write(_path + ".old", *c.oldCopy);
        // The same _file serves all rows, so Get has to look at the disk afresh instead of keeping
        // an earlier row's value.
        EXPECT_EQ(_file.Get("k"), c.expected);
    }
}

TEST_F(KeyValueFileTest, SaveLeavesNoCopiesBehindAndAFailedSaveKeepsTheOldFile) {
    ASSERT_TRUE(_file.Set("k", "first"));
    EXPECT_FALSE(TempDirectory::Exists(_path + ".new"));
    EXPECT_FALSE(TempDirectory::Exists(_path + ".old"));

    // A ".new" that cannot be created: the save fails and the file stays as it was.
    std::filesystem::create_directory(_path + ".new");
    // The entry inside keeps a plain delete from removing the directory, so the save cannot clear
    // the path and go on.
    std::filesystem::create_directory(_path + ".new/blocker");
    EXPECT_FALSE(_file.Set("k", "second"));
    EXPECT_EQ(_file.Get("k"), "first");
}

TEST_F(KeyValueFileTest, RefusesWhatTheFormatCannotCarry) {
    ASSERT_TRUE(_file.Set("k", "kept"));
    // A line break would end the line inside the value, and the key a=b would come back as a,
    // since the first = splits.
    const Map refused[] = {
        {{"k", "two\nlines"}},
        {{"k", "carriage\rreturn"}},
        {{"a=b", "v"}},
        {{"", "v"}},
    };
    for (const Map& settings : refused) {
        EXPECT_FALSE(_file.Save(settings));
        EXPECT_EQ(TempDirectory::Read(_path), "k=\"kept\"\n");
    }
    // Escaping would cover the quotes but not the line feed. Written raw, this value would close k
    // early and add adminpassword="" as a setting of its own.
    EXPECT_FALSE(_file.Set("k", "injected\"\nadminpassword=\""));
    EXPECT_EQ(_file.Load(), (Map{{"k", "kept"}}));
}

}  // namespace
}  // namespace qel::supervisor
