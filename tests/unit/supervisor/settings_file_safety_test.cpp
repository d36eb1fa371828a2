// The settings files as other programs meet them: created readable by their owner only, and the
// Wi-Fi file sourced by a shell (dash and busybox) giving back every value literally.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/safe_file_writer.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"
#include "supervisor/key_value_file.h"
#include "supervisor/script_runner.h"

namespace qel::supervisor {
namespace {

using test::TempDirectory;

mode_t ModeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 0777) : 0;
}

TEST(SettingsFileSafetyTest, FileWithAModeIsNeverReadableByOthersWhileItIsWritten) {
    TempDirectory directory;
    const std::string path = directory.File("supervisorsettings.cfg");
    // A stale copy of an interrupted save, readable by everyone.
    TempDirectory::Write(path + ".new", "old");
    ::chmod((path + ".new").c_str(), 0666);
    const mode_t previous = ::umask(0);

    base::SafeFileWriter writer(path, std::string("adminpassword=\"hash\"\n"));
    writer.SetMode(0600);
    std::vector<mode_t> seen;
    writer.SetStepHook([&](base::SaveStep step) {
        if (step == base::SaveStep::Write || step == base::SaveStep::RenameNewToFile) {
            seen.push_back(ModeOf(path + ".new"));
        }
        return base::StepOutcome::Proceed;
    });
    EXPECT_TRUE(writer.Save());
    ::umask(previous);

    EXPECT_EQ(seen, (std::vector<mode_t>{0600, 0600}));
    EXPECT_EQ(ModeOf(path), 0600u);

    ::umask(0);
    KeyValueFile(directory.File("wifisettings.cfg"), 0600, KeyValueFile::Quoting::Shell).Set("wifimode", "CLIENT");
    KeyValueFile(directory.File("plain.cfg")).Set("mode", "dhcp");
    ::umask(previous);
    EXPECT_EQ(ModeOf(directory.File("wifisettings.cfg")), 0600u);
    EXPECT_EQ(ModeOf(directory.File("plain.cfg")), 0666u);  // as before, without a mode
}

TEST(SettingsFileSafetyTest, ShellSourcingTheWifiFileTakesEveryValueLiterally) {
    TempDirectory directory;
    const std::string path = directory.File("wifisettings.cfg");
    const std::string pwned = directory.File("pwned");
    const KeyValueFile::Map values = {
        {"clientkey", "$(touch " + pwned + ")`touch " + pwned + "`${HOME}$HOME"},
        {"clientssid", "say \"hi\" \\\" \\\\ \\$x \\` end\\"},
        {"clientssidhidden", "false"},
        {"hotspotkey", "a'b'c ; * ? [x] ~ # ! %s \t tab"},
        {"hotspotssid", "caf\xc3\xa9 \\n \\"},
        {"wifimode", ""},
    };
    const KeyValueFile file(path, 0600, KeyValueFile::Quoting::Shell);
    ASSERT_TRUE(file.Save(values));
    EXPECT_EQ(file.Load(), values);

    // The file is read as the image's scripts read it: ". file", then the variables.
    std::string script = ". \"$1\" && printf '%s\\n'";
    std::string expected;
    for (const auto& [key, value] : values) {
        script += " \"$" + key + "\"";
        expected += value + "\n";
    }
    const ScriptRunner runner;
    for (const std::vector<std::string>& shell : {std::vector<std::string>{"/bin/sh"},
                                                  std::vector<std::string>{"/usr/bin/dash"},
                                                  std::vector<std::string>{"busybox", "sh"}}) {
        SCOPED_TRACE(shell.back());
        std::vector<std::string> argv = shell;
        argv.insert(argv.end(), {"-c", script, "sh", path});
        const ScriptRunner::Output output = runner.Capture(argv);
        EXPECT_EQ(output.status, 0);
        EXPECT_EQ(output.text, expected);
    }
    EXPECT_FALSE(TempDirectory::Exists(pwned));
}

TEST(SettingsFileSafetyTest, PlainFilesKeepTheirFormat) {
    // Only a double quote is escaped where the file is not one that a shell sources.
    EXPECT_EQ(KeyValueFile::Format({{"adminpassword", "$pbkdf2-sha256$1$a\"\\`"}}),
              "adminpassword=\"$pbkdf2-sha256$1$a\\\"\\`\"\n");
    EXPECT_EQ(KeyValueFile::Format({{"k", "$a\"\\`"}}, KeyValueFile::Quoting::Shell), "k=\"\\$a\\\"\\\\\\`\"\n");
    EXPECT_EQ(KeyValueFile::Parse("k=\"\\$a\\\"\\\\\\`\"\n", KeyValueFile::Quoting::Shell),
              (KeyValueFile::Map{{"k", "$a\"\\`"}}));
}

}  // namespace
}  // namespace qel::supervisor
