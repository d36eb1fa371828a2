// What pages that have not logged in get: no broadcast beyond what the log-in page shows, and no
// session left over from an open unit once a password is set.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "supervisor/key_value_file.h"
#include "supervisor_fixture.h"

namespace qel::supervisor {
namespace {

using nlohmann::json;
using ws::DebugPackageResultMessage;
using ws::GraphicsInfoMessage;
using ws::InfoMessage;

using AccessTest = SupervisorFixture;

const json kFactoryReset = {{"messagetype", 0x42}};
const json kLicenceRequest = {{"messagetype", 0x61}, {"package", "none"}};

TEST_F(AccessTest, SettingAPasswordOnAnOpenUnitLogsOutEveryPageLetInWithoutOne) {
    const Page owner = Connect();
    const Page other = Connect();
    const Page emptyLogIn = LoggedIn("");  // logged in with the empty password of the open unit
    Take(owner);
    Take(other);

    Send(owner, {{"messagetype", 0x30}, {"password", "pw"}});

    EXPECT_EQ(Take(owner), (std::vector<json>{Info(0x30)}));
    for (const Page& page : {other, emptyLogIn}) {
        EXPECT_EQ(Take(page), (std::vector<json>{Authenticated(false)}));
        Send(page, kFactoryReset);
        EXPECT_EQ(Take(page), (std::vector<json>{Authenticated(false)}));
    }
    // The page that set it stays in; the others get in with the new password.
    Send(owner, kLicenceRequest);
    EXPECT_EQ(Types(Take(owner)), (std::vector<int>{0x61}));
    Send(other, {{"messagetype", 3}, {"username", "pelto"}, {"password", "pw"}});
    ExpectLogInReply(Take(other), true);

    // A later change of the password logs nobody out.
    Send(owner, {{"messagetype", 0x30}, {"password", "pw2"}});
    EXPECT_EQ(Take(owner), (std::vector<json>{Info(0x30)}));
    EXPECT_TRUE(Take(other).empty());
    Send(other, kLicenceRequest);
    EXPECT_EQ(Types(Take(other)), (std::vector<int>{0x61}));
}

TEST_F(AccessTest, PageNotLoggedInIsSentOnlyWhatTheLogInPageShows) {
    KeyValueFile(SettingsFile()).Set(kAdminPasswordKey, "pw");
    const Page admin = LoggedIn("pw");
    const Page stranger = Connect();
    Take(stranger);

    const auto websocket = _supervisor->GetWebsocket();
    websocket->BroadcastUnitInfo({{"unitDetail", {{"securityCode", 1234}, {"pukCode", 99}}}});
    websocket->BroadcastConfiguration({{"status", {{"message", "Configuration started."}}}});
    InfoMessage info;
    info.infoCode = 0x10;
    info.payload = "Upload successful.";
    websocket->Broadcast(info);
    DebugPackageResultMessage debug;
    websocket->Broadcast(debug);
    _supervisor->SetMode(SupervisorMode::DEFAULT);
    websocket->BroadcastUsbInfo();
    GraphicsInfoMessage graphics;
    websocket->Broadcast(graphics);

    EXPECT_EQ(Types(Take(admin)), (std::vector<int>{0x90, 0x80, 0x11, 0x73, 0x10, 0x50, 0x40}));
    EXPECT_EQ(Types(Take(stranger)), (std::vector<int>{0x10, 0x50, 0x40}));
}

TEST_F(AccessTest, SettingsFilesAreCreatedForTheirOwnerOnly) {
    const mode_t previous = ::umask(0);
    const Page page = Connect();
    Send(page, {{"messagetype", 0x30}, {"password", "pw"}});
    ::umask(previous);
    struct stat status {};
    ASSERT_EQ(::stat(SettingsFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(AccessTest, PreviousProjectInformationIsReplacedWholeNotWrittenInPlace) {
    const std::string path = Path(kPreviousGraphicsProjectInfoFile);
    ::qel::test::TempDirectory::Write(path, R"({"projectTitle":"Old"})");
    // A second name for the old file: a write in place would change what it shows.
    ASSERT_EQ(::link(path.c_str(), (path + ".keep").c_str()), 0);

    _supervisor->SetPreviousGraphicsProjectInfo(R"({"projectTitle":"New"})");

    EXPECT_EQ(::qel::test::TempDirectory::Read(path + ".keep"), R"({"projectTitle":"Old"})");
    EXPECT_EQ(_supervisor->GetPreviousGraphicsProjectInfo(), (json{{"projectTitle", "New"}}));
    // A save cut short after the old file was moved aside leaves the new copy, which is read.
    ASSERT_EQ(::rename(path.c_str(), (path + ".new").c_str()), 0);
    EXPECT_EQ(_supervisor->GetPreviousGraphicsProjectInfo(), (json{{"projectTitle", "New"}}));
}

}  // namespace
}  // namespace qel::supervisor
