// What a page of a unit with a password may hold before it logs in: small messages only, and its
// connection for a limited time. Pages of an open unit and pages that have logged in keep the
// full message size and are never timed out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/uv/timer.h"
#include "supervisor/key_value_file.h"
#include "supervisor/password_hash.h"
#include "support/loop_runner.h"
#include "supervisor_fixture.h"

namespace qel::supervisor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ws::SupervisorWebsocket;

constexpr auto kDeadline = 400ms;

class BeforeLogInTest : public SupervisorFixture {
protected:
    // The fixture's Supervisor again, with a log-in deadline a test can wait for.
    BeforeLogInTest() {
        _supervisor->Stop();
        _server = std::make_shared<::qel::test::FakeWsServer>();
        Supervisor::Options options;
        options.root = _dir.Path();
        options.loop = _loop;
        options.server = _server;
        options.logInDeadline = kDeadline;
        _supervisor = std::make_shared<Supervisor>(options);
        _supervisor->Init();
        EXPECT_TRUE(_supervisor->GetWebsocket()->Listen());
        // Takes the first Supervisor's request to stop the loop, which would end the next run at once
        // without reading the loop's clock.
        _loop->RunNoWait();
    }

    void LogIn(const Page& page, const std::string& password) {
        Send(page, {{"messagetype", 3}, {"username", "pelto"}, {"password", password}});
    }

    // Calls `step` from a timer `delay` from now. Timers are run in the order they are due, also
    // when the loop gets to them late: a step due before a page's deadline sees it before the
    // deadline's timer has run, and one due after it sees it afterwards.
    void At(std::chrono::milliseconds delay, std::function<void()> step) {
        auto timer = _loop->Resource<base::uv::Timer>();
        timer->OnTimer([this, step = std::move(step)] {
            step();
            ++_stepsRun;
        });
        timer->Start(delay);
        _steps.push_back(timer);
    }
    bool RunSteps() {
        const bool ran = ::qel::test::RunUntil(*_loop, [&] { return _stepsRun == _steps.size(); });
        for (const auto& timer : _steps) {
            timer->Close();
        }
        _steps.clear();
        _stepsRun = 0;
        return ran;
    }

    std::vector<std::shared_ptr<base::uv::Timer>> _steps;
    size_t _stepsRun = 0;
};

TEST_F(BeforeLogInTest, PageOfAProtectedUnitMaySendSmallMessagesUntilItLogsIn) {
    const Page open = Connect();  // while the unit has no password
    const Page openOther = Connect();
    EXPECT_EQ(open->messageLimit, SIZE_MAX);  // the server's own, 16 MiB
    Send(open, {{"messagetype", 0x30}, {"password", "pw"}});
    ASSERT_EQ(Take(openOther).back(), Authenticated(false));

    const Page page = Connect();
    EXPECT_EQ(page->messageLimit, SupervisorWebsocket::kMaxMessageSizeBeforeLogIn);
    LogIn(page, "wrong");
    EXPECT_EQ(page->messageLimit, SupervisorWebsocket::kMaxMessageSizeBeforeLogIn);
    LogIn(page, "pw");
    EXPECT_EQ(page->messageLimit, SupervisorWebsocket::kMaxMessageSize);
    // A failed log-in later leaves the page logged out, with the limit it has earned.
    LogIn(page, "wrong");
    EXPECT_EQ(Take(page).back(), Authenticated(false));
    EXPECT_EQ(page->messageLimit, SupervisorWebsocket::kMaxMessageSize);
    // So does a page let in by the open unit and logged out when the password was set.
    EXPECT_EQ(openOther->messageLimit, SIZE_MAX);
}

// When the server makes room for newcomers, only a page that has logged in with the password (or has
// set it) is kept whatever happens; pages of an open unit and pages not logged in may give way.
TEST_F(BeforeLogInTest, APageLoggedInWithThePasswordIsNeverGivenAwayForRoom) {
    const Page setter = Connect();  // while the unit has no password
    const Page openOther = Connect();
    EXPECT_TRUE(setter->evictable);
    EXPECT_TRUE(openOther->evictable);
    Send(setter, {{"messagetype", 0x30}, {"password", "pw"}});
    EXPECT_FALSE(setter->evictable);
    EXPECT_TRUE(openOther->evictable);  // logged out by the new password

    const Page page = Connect();
    EXPECT_TRUE(page->evictable);
    LogIn(page, "wrong");
    EXPECT_TRUE(page->evictable);
    LogIn(page, "pw");
    EXPECT_FALSE(page->evictable);
    LogIn(openOther, "pw");
    EXPECT_FALSE(openOther->evictable);
}

TEST_F(BeforeLogInTest, PageThatDoesNotLogInIsClosedAtItsDeadline) {
    const Page open = Connect();
    const Page openOther = Connect();
    Send(open, {{"messagetype", 0x30}, {"password", "pw"}});
    // The same password, hashed with few rounds: the log-ins below take next to no time (the
    // deadlines are in the loop's time, which a long check inside a step would leave behind).
    KeyValueFile(SettingsFile()).Set(kAdminPasswordKey, PasswordHash::Create("pw", 1000));

    // The loop's clock, which the steps' timers start from, is read anew: the password's hashing
    // took a while.
    _loop->RunNoWait();
    const Page first = Connect();
    const Page prompt = Connect();
    LogIn(prompt, "pw");
    Page second;
    At(kDeadline / 2, [&] {
        second = Connect();
        LogIn(second, "wrong");  // a failed log-in does not stop the clock
    });
    // Just before the first page's deadline nobody has been closed; just before the second's, the
    // first has been and the second not yet.
    At(kDeadline - 20ms, [&] {
        EXPECT_TRUE(first->IsOpen());
        EXPECT_TRUE(second->IsOpen());
    });
    At(kDeadline + kDeadline / 2 - 20ms, [&] {
        EXPECT_FALSE(first->IsOpen());
        EXPECT_TRUE(second->IsOpen());
    });
    ASSERT_TRUE(RunSteps());
    ASSERT_TRUE(::qel::test::RunUntil(*_loop, [&] { return !second->IsOpen(); }));
    EXPECT_EQ(first->closeCodes, std::vector<uint16_t>{SupervisorWebsocket::kLogInTimedOutCode});
    EXPECT_EQ(second->closeCodes, std::vector<uint16_t>{SupervisorWebsocket::kLogInTimedOutCode});
    // One line for both: any page can be left to time out; the next one counts the other.
    EXPECT_EQ(_log.Count("not logged in within 0.4 s", "INFO"), 1u);

    // The pages of the open unit, the one logged out by the new password included, and the page
    // that logged in stay; so does a page that logs in within its time.
    _loop->RunNoWait();
    const Page late = Connect();
    At(kDeadline - 20ms, [&] { LogIn(late, "pw"); });
    At(2 * kDeadline, [] {});
    ASSERT_TRUE(RunSteps());
    for (const Page& page : {open, openOther, prompt, late}) {
        EXPECT_TRUE(page->IsOpen());
        EXPECT_TRUE(page->closeCodes.empty());
    }
    EXPECT_EQ(_supervisor->GetWebsocket()->GetClients().size(), 4u);
}

TEST_F(BeforeLogInTest, PagesOfAnOpenUnitAreNotTimedOut) {
    const Page page = Connect();
    At(2 * kDeadline, [] {});
    ASSERT_TRUE(RunSteps());
    EXPECT_TRUE(page->IsOpen());
    EXPECT_EQ(page->messageLimit, SIZE_MAX);
    EXPECT_FALSE(_log.Contains("not logged in within"));
}

}  // namespace
}  // namespace qel::supervisor
