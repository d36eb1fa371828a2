// Log-in and administrator password: the stored form, the password check, the log-in and password
// change commands as a page drives them, and the conversion of a password an older version stored
// in clear.
#include <gtest/gtest.h>

#include <string>

#include "supervisor/key_value_file.h"
#include "supervisor/password_hash.h"
#include "supervisor_fixture.h"

namespace qel::supervisor {
namespace {

using nlohmann::json;
using ::qel::test::TempDirectory;

// Exercises the password store at two levels: first PasswordHash by itself, then a whole
// supervisor driven by the frames a page sends. The fixture tests connect a page, often after
// seeding the settings file, and send log-in frames (type 3) or password changes (type 48). They
// judge the outcome by the frames the page receives, the log and the settings file read back
// afterwards. Take empties a page's queue, so it is called before the step to be judged; otherwise
// the frames sent on connecting would be mixed in.
TEST(PasswordHashTest, StoredFormIsSaltedAndFitsTheSettingsFile) {
    const std::string first = PasswordHash::Create("s3cret \"quoted\"\nline");
    const std::string second = PasswordHash::Create("s3cret \"quoted\"\nline");
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);  // a fresh salt each time
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // check. It also pins the default of 100000 rounds.
    EXPECT_EQ(first.rfind("$pbkdf2-sha256$100000$", 0), 0u) << first;
    // Settings are kept as key="value" lines, so a quote or a line break in the stored form would
    // break the entry. The password above holds both to show that they do not get through.
    EXPECT_EQ(first.find_first_of("\"\n\r"), std::string::npos);
    EXPECT_EQ(first.find("s3cret"), std::string::npos);
    EXPECT_TRUE(PasswordHash::IsHash(first));
}

TEST(PasswordHashTest, MatchesByTheStoredForm) {
    // 1000 rounds instead of the default 100000 keep the checks quick. The count is part of the
    // stored text, so Matches does not have to be told it.
    const std::string hashed = PasswordHash::Create("right", 1000);
    struct Case {
        const char* name;
        std::string password;
        std::string stored;
        bool matches;
    };
    // The stored text decides how the comparison is made. Against a well-formed hash the hash text
    // itself fails as a password; anything else is compared whole as clear text, which is why the
    // last row, with only the beginning of a hash, still matches.
    const Case cases[] = {
        {"nothing stored, empty given", "", "", true},
        {"nothing stored, something given", "x", "", false},
        {"hash, right password", "right", hashed, true},
        {"hash, wrong password", "wrong", hashed, false},
        {"hash, empty password", "", hashed, false},
        {"hash, the stored text itself", hashed, hashed, false},
        {"clear, equal", "legacy", "legacy", true},
        {"clear, different", "legacy2", "legacy", false},
        {"clear, prefix", "leg", "legacy", false},
        {"clear that looks half like a hash", "$pbkdf2-sha256$x", "$pbkdf2-sha256$x", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PasswordHash::Matches(c.password, c.stored), c.matches);
    }
}

TEST(PasswordHashTest, OnlyWellFormedHashesCountAsHashes) {
    const std::string good = PasswordHash::Create("p", 1000);
    // The prefix "$pbkdf2-sha256$" is 15 characters long, so the search starts at the round count
    // and finds the separator after it. For 1000 rounds that is index 19 and the salt starts at
    // 20; saltStart - 1 below keeps the separator in the pasted tail.
    const size_t saltStart = good.find('$', 15) + 1;
    const std::string notHashes[] = {
        "",
        "password",
        "$pbkdf2-sha256$",
        "$pbkdf2-sha256$0" + good.substr(saltStart - 1),        // no work
        "$pbkdf2-sha256$99999999999" + good.substr(saltStart - 1),  // absurd work
        "$pbkdf2-sha256$1000$" + good.substr(saltStart + 4),    // salt cut short
        good + "AAAA",                                          // hash too long
        good.substr(0, good.size() - 4),                        // hash too short
    };
    for (const std::string& text : notHashes) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(PasswordHash::IsHash(text));
    }
}

using AuthenticationTest = SupervisorFixture;

TEST_F(AuthenticationTest, WithoutAPasswordEveryPageIsLoggedInAndAnEmptyPasswordLogsIn) {
    Page page = Connect();
    // The second frame a page gets on connecting carries its log-in state, hence the index 1 here
    // and in the tests below.
    EXPECT_EQ(Take(page)[1], Authenticated(true));

    Send(page, {{"messagetype", 3}, {"username", "pelto"}, {"password", ""}});
    ExpectLogInReply(Take(page), true, false);
    EXPECT_TRUE(_log.Contains("Authentication request from client 127.0.0.1", "INFO"));

    // Another user name is refused and logs the page out.
    Send(page, {{"messagetype", 3}, {"username", "admin"}, {"password", ""}});
    ExpectLogInReply(Take(page), false);
    Send(page, {{"messagetype", 66}});
    EXPECT_EQ(Take(page), std::vector<json>{Authenticated(false)});
}

TEST_F(AuthenticationTest, PasswordChangeStoresAHashThatLogsInAfterwards) {
    Page page = Connect();
    Take(page);
    Send(page, {{"messagetype", 48}, {"password", "Sail away"}});
    EXPECT_EQ(Take(page), std::vector<json>{Info(0x30)});
    EXPECT_TRUE(_log.Contains("Admin password changed from client.", "INFO"));

    const std::string stored = KeyValueFile(SettingsFile()).Get("adminpassword");
    EXPECT_TRUE(PasswordHash::IsHash(stored)) << stored;
    const std::string text = *TempDirectory::Read(SettingsFile());
    EXPECT_EQ(text.find("Sail away"), std::string::npos);
    // The clear password must not reach the log either, so each message recorded so far is
    // searched, not just the one about the change.
    for (const std::string& message : _log.Messages()) {
        EXPECT_EQ(message.find("Sail away"), std::string::npos) << message;
    }

    // The change leaves this page logged in; a new page has to log in.
    Send(page, {{"messagetype", 113}});
    // A page that was logged out would be answered with Authenticated(false), so silence shows
    // that the session still holds.
    EXPECT_TRUE(Take(page).empty());
    Page next = Connect();
    EXPECT_EQ(Take(next)[1], Authenticated(false));

    struct Attempt {
        const char* user;
        const char* password;
        bool accepted;
    };
    // User name and password are both case-sensitive. The good pair comes last on the same page,
    // which also shows that three refusals in a row do not keep it from logging in.
    const Attempt attempts[] = {
        {"pelto", "sail away", false}, {"PELTO", "Sail away", false}, {"pelto", "", false}, {"pelto", "Sail away", true}};
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(std::string(a.user) + "/" + a.password);
        Send(next, {{"messagetype", 3}, {"username", a.user}, {"password", a.password}});
        ExpectLogInReply(Take(next), a.accepted);
    }
}

TEST_F(AuthenticationTest, EmptyPasswordOpensTheUnitAgain) {
    KeyValueFile(SettingsFile()).Set("adminpassword", PasswordHash::Create("old", 1000));
    Page page = LoggedIn("old");
    Send(page, {{"messagetype", 48}, {"password", ""}});
    EXPECT_EQ(Take(page), std::vector<json>{Info(0x30)});
    // An empty password is stored as an empty value, not as the hash of an empty string. That is
    // what makes the unit count as open for the page connected next.
    EXPECT_EQ(TempDirectory::Read(SettingsFile()), "adminpassword=\"\"\n");
    EXPECT_EQ(Take(Connect())[1], Authenticated(true));
}

TEST_F(AuthenticationTest, ClearPasswordOfAnOlderVersionAdmitsOnceAndIsConvertedToAHash) {
    // The second key is there because the conversion rewrites the file: settings other than the
    // password have to survive it.
    TempDirectory::Write(SettingsFile(), "adminpassword=\"legacy\"\nother=\"kept\"\n");
    Page page = Connect();
    EXPECT_EQ(Take(page)[1], Authenticated(false));

    Send(page, {{"messagetype", 3}, {"username", "pelto"}, {"password", "wrong"}});
    ExpectLogInReply(Take(page), false);
    // Only a successful log-in converts the entry, as only then is the clear password known to be
    // right. A wrong guess leaves it as it was.
    EXPECT_EQ(KeyValueFile(SettingsFile()).Get("adminpassword"), "legacy");

    Send(page, {{"messagetype", 3}, {"username", "pelto"}, {"password", "legacy"}});
    ExpectLogInReply(Take(page), true);
    const KeyValueFile::Map settings = KeyValueFile(SettingsFile()).Load();
    EXPECT_TRUE(PasswordHash::IsHash(settings.at("adminpassword")));
    EXPECT_TRUE(PasswordHash::Matches("legacy", settings.at("adminpassword")));
    EXPECT_EQ(settings.at("other"), "kept");

    // The entry is a hash by now, so this log-in takes the other path through the password check
    // with the same password.
    Page next = Connect();
    Take(next);
    Send(next, {{"messagetype", 3}, {"username", "pelto"}, {"password", "legacy"}});
    ExpectLogInReply(Take(next), true);
}

TEST_F(AuthenticationTest, FailedWriteAnswersChangeFailedAndKeepsTheOldPassword) {
    KeyValueFile(SettingsFile()).Set("adminpassword", PasswordHash::Create("old", 1000));
    Page page = LoggedIn("old");
    // The ".new" copy cannot be created.
    std::filesystem::create_directories(SettingsFile() + ".new/blocker");
    Send(page, {{"messagetype", 48}, {"password", "new"}});
    // 0x31 reports a failed change, where a successful one is answered with 0x30.
    EXPECT_EQ(Take(page), std::vector<json>{Info(0x31)});
    EXPECT_TRUE(PasswordHash::Matches("old", KeyValueFile(SettingsFile()).Get("adminpassword")));
}

TEST_F(AuthenticationTest, MalformedLogInAndPasswordFramesAreDroppedWithoutAReply) {
    KeyValueFile(SettingsFile()).Set("adminpassword", PasswordHash::Create("pw", 1000));
    Page page = Connect();
    Take(page);
    const json frames[] = {
        {{"messagetype", 3}, {"username", "pelto"}},
        {{"messagetype", 3}, {"username", 5}, {"password", "pw"}},
    };
    // Dropped before the check (no turn taken, nothing parsed further), with one line for both: any
    // page may send them at will.
    for (const json& frame : frames) {
        SCOPED_TRACE(frame.dump());
        Send(page, frame);
        EXPECT_TRUE(Take(page).empty());
        EXPECT_FALSE(_log.Contains("Error calling GetMessage() on specific message parser: ", "ERROR"));
        EXPECT_FALSE(_log.Contains("Error executing command", "ERROR"));
        EXPECT_FALSE(_log.Contains("Authentication request from client"));
    }
    EXPECT_EQ(_log.Count("Dropping a log-in without a user name and a password from 127.0.0.1", "WARNING"), 1u);
    EXPECT_TRUE(page->IsOpen());

    Send(page, {{"messagetype", 3}, {"username", "pelto"}, {"password", "pw"}});
    ExpectLogInReply(Take(page), true);
    // The page is logged in now, so it is the number in place of a string that gets the change
    // dropped, not a missing session.
    Send(page, {{"messagetype", 48}, {"password", 1234}});
    EXPECT_TRUE(Take(page).empty());
    EXPECT_TRUE(PasswordHash::Matches("pw", KeyValueFile(SettingsFile()).Get("adminpassword")));
}

TEST_F(AuthenticationTest, PasswordChangeOfAPageNotLoggedInIsRefused) {
    KeyValueFile(SettingsFile()).Set("adminpassword", PasswordHash::Create("pw", 1000));
    const std::string before = *TempDirectory::Read(SettingsFile());
    Page page = Connect();
    Take(page);
    // The empty password is the telling case: if it were accepted, the unit would be open to every
    // page. The file is compared as a whole, so any rewrite would show.
    Send(page, {{"messagetype", 48}, {"password", ""}});
    EXPECT_EQ(Take(page), std::vector<json>{Authenticated(false)});
    EXPECT_EQ(TempDirectory::Read(SettingsFile()), before);
    EXPECT_FALSE(_log.Contains("Admin password changed from client."));
}

}  // namespace
}  // namespace qel::supervisor
