// What a stranger can make the administration server do, counted and written down: the lines it can
// repeat at will come at most once every 10 s per kind, every frame of a page that has not logged in
// takes a unit of the before-log-in budget in all (the administrator's proven address keeps its
// share), the right password proves its address in both budgets, and pages take the standing of
// what they have shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "supervisor/key_value_file.h"
#include "supervisor/password_hash.h"
#include "supervisor_fixture.h"

namespace qel::supervisor {
namespace {

using nlohmann::json;
using base::websocket::IConnection;
using StrangersTest = SupervisorFixture;

const json kLogIn = {{"messagetype", 3}, {"username", "pelto"}, {"password", "pw"}};
const json kWrongLogIn = {{"messagetype", 3}, {"username", "pelto"}, {"password", "guess"}};

size_t Refusals(const std::vector<json>& frames) {
    return static_cast<size_t>(std::count(frames.begin(), frames.end(), Authenticated(false)));
}

TEST_F(StrangersTest, LinesAStrangerCanRepeatAreWrittenOnceInTenSecondsCountingTheOthers) {
    KeyValueFile(SettingsFile()).Set("adminpassword", PasswordHash::Create("pw", 1000));
    std::vector<Page> pages;
    for (int i = 1; i <= 5; ++i) {
        pages.push_back(Connect());
        pages.back()->SetRemoteAddress("127.0.3." + std::to_string(i));
        Send(pages.back(), {{"messagetype", 66}});
        Send(pages.back(), kWrongLogIn);
        Send(pages.back(), {{"messagetype", 3}, {"username", "pelto"}});
    }
    for (const Page& page : pages) {
        page->PeerGone();
    }
    for (const char* line : {"Client connected: ", "Client disconnected: ", "No subscriptions active",
                             "Refusing a message from a client that has not logged in",
                             "Authentication request from client", "Log-in refused for ",
                             "Dropping a log-in without a user name and a password"}) {
        EXPECT_EQ(_log.Count(line), 1u) << line;
    }
    // The failed log-in's line names its address.
    EXPECT_TRUE(_log.Contains("Log-in refused for 127.0.3.1:", "WARNING"));
    // Each page was still answered.
    EXPECT_TRUE(_log.Contains("Client connected: 127.0.0.1:40001 (1 connections since the last such line)", "INFO"));
}

TEST_F(StrangersTest, TheRightPasswordProvesItsAddressAndPagesTakeTheStandingOfWhatTheyShowed) {
    KeyValueFile(SettingsFile()).Set("adminpassword", PasswordHash::Create("pw", 1000));
    const auto websocket = _supervisor->GetWebsocket();
    ASSERT_TRUE(websocket->ConnectionsBudget());
    ASSERT_TRUE(websocket->BeforeLogInBudget());
    EXPECT_FALSE(websocket->ConnectionsBudget()->Proven("127.0.0.1"));

    Page admin = LoggedIn("pw");
    EXPECT_FALSE(admin->evictable);
    EXPECT_EQ(admin->Standing(), IConnection::kStandingProven);
    EXPECT_TRUE(websocket->ConnectionsBudget()->Proven("127.0.0.1"));
    EXPECT_TRUE(websocket->BeforeLogInBudget()->Proven("127.0.0.1"));

    // A new page from the administrator's address gives way last; one from elsewhere is a newcomer
    // until its log-in fails.
    Page again = Connect();
    Page stranger = Connect("127.0.4.1");
    EXPECT_EQ(again->Standing(), IConnection::kStandingProven);
    EXPECT_EQ(stranger->Standing(), IConnection::kStandingNewcomer);
    Send(stranger, kWrongLogIn);
    EXPECT_EQ(stranger->Standing(), IConnection::kStandingFailed);
    EXPECT_FALSE(websocket->ConnectionsBudget()->Proven("127.0.4.1"));
    EXPECT_FALSE(websocket->BeforeLogInBudget()->Proven("127.0.4.1"));
}

// Pages from many addresses, one frame each: the budget in all takes its upper half and the quiet
// quarter from them, then refuses (logged, the pages paused); the administrator's proven address
// still gets its frames read.
TEST_F(StrangersTest, FramesBeforeLogInFromManyAddressesAreBoundedInAllAndTheProvenAddressIsStillRead) {
    KeyValueFile(SettingsFile()).Set("adminpassword", PasswordHash::Create("pw", 1000));
    Page admin = LoggedIn("pw");  // 127.0.0.1 proven; its log-in took one unit
    const auto& budget = ws::SupervisorWebsocket::kBeforeLogInBudget;
    size_t answered = 0;
    size_t paused = 0;
    std::vector<Page> pages;
    for (int i = 0; i < 2 * static_cast<int>(budget.burst); ++i) {
        pages.push_back(Connect());
        pages.back()->SetRemoteAddress("127.0.5." + std::to_string(i));
        Take(pages.back());
        Send(pages.back(), {{"messagetype", 66}});
        answered += Refusals(Take(pages.back()));
        paused += pages.back()->pauses.empty() ? 0 : 1;
    }
    // Three quarters of the burst, and what refilled meanwhile (a test on a slow machine may see a
    // few more), never all of them.
    EXPECT_GE(answered, static_cast<size_t>(budget.burst * 3 / 4) - 1);
    EXPECT_LT(answered, static_cast<size_t>(budget.burst) + 10);
    EXPECT_EQ(answered + paused, pages.size());
    EXPECT_EQ(_log.Count("the pages not logged in send more than the supervisor takes in all", "WARNING"), 1u);

    // A page of the proven address that has not logged in is still read (and refused for want of a
    // log-in), as is its log-in.
    Page second = Connect();
    Take(second);
    Send(second, {{"messagetype", 66}});
    EXPECT_EQ(Refusals(Take(second)), 1u);
    Send(second, kLogIn);
    ExpectLogInReply(Take(second), true);
}

}  // namespace
}  // namespace qel::supervisor
