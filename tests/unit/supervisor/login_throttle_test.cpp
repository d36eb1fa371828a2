// Slowed log-in guessing: which log-ins are checked at once, which wait for the loop's timer, what a
// connection that pipelines guesses gets, and the order of the turns. The tests of the turn order
// run the throttle on a fake clock that only the test and the checks' hashing move: the loop's
// timers still fire, but what is due when they do is what the test set, however late they fire.
#include "supervisor/ws/login_throttle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_system_time.h"
#include "support/fake_ws_server.h"
#include "support/log_capture.h"
#include "support/loop_runner.h"

namespace qel::supervisor::ws {
namespace {

using namespace std::chrono_literals;

class LoginThrottleTest : public ::testing::Test {
protected:
    LoginThrottleTest() {
        _policy.freeFailures = 2;
        // Delays far above the time between two calls of a test on a loaded machine.
        _policy.firstDelay = 400ms;
        _policy.maxDelay = 1600ms;
        _policy.maxWaiting = 3;
        Make(_policy);
    }
    ~LoginThrottleTest() override {
        _throttle.reset();
        _loop->CloseAll();
        _arrivals.clear();
    }

    // A throttle whose check notes the password and accepts "right". With a fake clock, a check's
    // hashing moves that clock on instead of taking time.
    void Make(const LoginThrottlePolicy& policy, std::shared_ptr<test::FakeSystemTime> clock = nullptr) {
        _clock = std::move(clock);
        _throttle = std::make_unique<LoginThrottle>(
            _loop,
            [this](const WsRawMessage& raw) {
                if (_clock) {
                    _clock->Advance(hashing);
                } else {
                    std::this_thread::sleep_for(hashing);
                }
                checked.push_back(raw.payload.value("password", ""));
                checkedAt.push_back(_clock ? _clock->Now() : std::chrono::steady_clock::now());
                if (duringCheck) {
                    std::exchange(duringCheck, nullptr)();
                }
                return raw.payload.value("password", "") == "right";
            },
            policy, _clock);
    }
    void Submit(const std::shared_ptr<test::FakeWsConnection>& page, const std::string& password) {
        WsRawMessage raw;
        raw.type = 3;
        raw.payload = {{"messagetype", 3}, {"username", "pelto"}, {"password", password}};
        raw.client = page;
        _throttle->Submit(raw);
    }
    bool RunUntilChecked(size_t count) {
        return test::RunUntil(*_loop, [&] { return checked.size() >= count; });
    }

    test::LogCapture _log;
    std::shared_ptr<base::uv::Loop> _loop = base::uv::Loop::Create();
    std::vector<std::shared_ptr<base::uv::Timer>> _arrivals;
    test::FakeWsServer _server;
    LoginThrottlePolicy _policy;
    std::unique_ptr<LoginThrottle> _throttle;
    std::vector<std::string> checked;
    std::vector<std::chrono::steady_clock::time_point> checkedAt;
    std::chrono::milliseconds hashing{0};  // what each check takes
    std::function<void()> duringCheck;    // done once, by the next check
    std::shared_ptr<test::FakeSystemTime> _clock;
};

// Many addresses, each within its own free failures: the failures over all of them pace the log-ins.
class PacedLoginThrottleTest : public LoginThrottleTest {
protected:
    std::shared_ptr<test::FakeWsConnection> From(const std::string& address) {
        auto page = _server.Connect();
        page->SetRemoteAddress(address);
        return page;
    }
    // Log-ins take turns once three have failed, a turn every `turnInterval`.
    LoginThrottlePolicy PacedAfterThree(std::chrono::milliseconds turnInterval) const {
        LoginThrottlePolicy policy = _policy;
        policy.pacedAfterFailures = 3;
        policy.turnInterval = turnInterval;
        return policy;
    }
    // Three guesses, each from an address never seen before.
    void GuessFromFreshAddresses() {
        for (const char* address : {"fd00::1", "fd00::2", "fd00::3"}) {
            Submit(From(address), "guess");
        }
    }
    // On the fake clock: checks until `total` have been done, with the clock moved on by `step`
    // before each.
    bool CheckedUpTo(size_t total, std::chrono::milliseconds step) {
        while (checked.size() < total) {
            _clock->Advance(step);
            if (!RunUntilChecked(checked.size() + 1)) {
                return false;
            }
        }
        return true;
    }
    // A log-in that arrives while the loop is busy with the check in progress: it is handed over
    // from the loop once the check has returned, as a frame read after the hashing would be.
    void ArrivesDuringTheNextCheck(const std::shared_ptr<test::FakeWsConnection>& page, std::string password) {
        duringCheck = [this, page, password = std::move(password)] {
            // The fixture holds the timer: one that holds itself leaks when the test ends first.
            auto arrival = _loop->Resource<base::uv::Timer>();
            _arrivals.push_back(arrival);
            arrival->OnTimer([this, page, password, timer = std::weak_ptr<base::uv::Timer>(arrival)] {
                Submit(page, password);
                if (const auto held = timer.lock()) {
                    held->Close();
                }
            });
            arrival->Start(0ms);
        };
    }
};

TEST_F(LoginThrottleTest, DelayDoublesAfterTheFreeFailuresUpToTheCeiling) {
    const std::vector<std::chrono::milliseconds> expected = {0ms, 0ms, 400ms, 800ms, 1600ms, 1600ms, 1600ms, 1600ms};
    for (unsigned failures = 0; failures < expected.size(); ++failures) {
        EXPECT_EQ(_throttle->DelayAfter(failures), expected[failures]) << failures;
    }
    EXPECT_EQ(LoginThrottle(_loop, nullptr).DelayAfter(4), 0ms);
    EXPECT_EQ(LoginThrottle(_loop, nullptr).DelayAfter(5), 500ms);
    EXPECT_EQ(LoginThrottle(_loop, nullptr).DelayAfter(40), 8000ms);
}

TEST_F(LoginThrottleTest, FailuresBeyondTheFreeOnesWaitForTheTimerAcrossConnectionsOfTheAddress) {
    const auto attacker = _server.Connect();
    Submit(attacker, "a");
    Submit(attacker, "b");
    EXPECT_EQ(checked, (std::vector<std::string>{"a", "b"}));  // answered at once

    // The third waits; so does a fresh connection from the same address.
    Submit(attacker, "c");
    const auto second = _server.Connect();
    Submit(second, "d");
    EXPECT_EQ(checked.size(), 2u);
    ASSERT_TRUE(RunUntilChecked(4));
    std::sort(checked.begin() + 2, checked.end());
    EXPECT_EQ(checked, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_TRUE(_log.Contains("its next log-in is checked in", "WARNING"));

    // A right password is checked in its turn and clears the failures: the next one is at once.
    Submit(second, "right");
    EXPECT_EQ(checked.size(), 4u);
    ASSERT_TRUE(RunUntilChecked(5));
    Submit(second, "e");
    EXPECT_EQ(checked.back(), "e");
    EXPECT_TRUE(attacker->IsOpen());
}

TEST_F(LoginThrottleTest, ConnectionPipeliningGuessesIsClosedAndItsWaitingGuessesAreNeverChecked) {
    const auto attacker = _server.Connect();
    // As the server does, nothing more arrives from a connection once it is closed.
    for (int i = 0; i < 300 && attacker->IsOpen(); ++i) {
        Submit(attacker, "guess" + std::to_string(i));
    }
    // Two checked at once, three left waiting; the sixth closed the connection (1008).
    EXPECT_EQ(checked, (std::vector<std::string>{"guess0", "guess1"}));
    EXPECT_EQ(attacker->closeCodes, (std::vector<uint16_t>{1008}));
    _throttle->Forget(attacker);

    // Nothing of it is checked later, and a page of another connection still gets its turn.
    const auto page = _server.Connect();
    Submit(page, "right");
    ASSERT_TRUE(RunUntilChecked(3));
    EXPECT_EQ(checked.back(), "right");
}

TEST_F(LoginThrottleTest, WaitingLogInsOfAConnectionThatEndedAreDropped) {
    const auto page = _server.Connect();
    Submit(page, "a");
    Submit(page, "b");
    Submit(page, "c");
    _throttle->Forget(page);
    const auto other = _server.Connect();
    Submit(other, "right");
    ASSERT_TRUE(RunUntilChecked(3));
    EXPECT_EQ(checked, (std::vector<std::string>{"a", "b", "right"}));
}

TEST_F(PacedLoginThrottleTest, FailuresOverAllAddressesMakeEveryLogInTakeItsTurnOnePerInterval) {
    LoginThrottlePolicy policy = _policy;
    policy.pacedAfterFailures = 3;
    policy.turnInterval = 300ms;
    policy.maxDelay = 10s;  // far above the turns of this test
    Make(policy);

    // Three addresses fail once each, all within their free failures: checked at once.
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        Submit(From(address), std::string("guess ") + address);
    }
    EXPECT_EQ(checked.size(), 3u);
    EXPECT_TRUE(_throttle->Paced());
    EXPECT_TRUE(_log.Contains("log-ins now take turns", "WARNING"));

    // Now log-ins of addresses never seen before wait too, and go one per interval in the order
    // they came, the right password among them.
    std::vector<std::shared_ptr<test::FakeWsConnection>> pages;
    for (const char* address : {"fd00::1", "fd00::2", "10.0.0.4", "fd00::3"}) {
        pages.push_back(From(address));
    }
    const auto start = std::chrono::steady_clock::now();
    Submit(pages[0], "a");
    Submit(pages[1], "b");
    Submit(pages[2], "right");
    Submit(pages[3], "c");
    EXPECT_EQ(checked.size(), 3u);
    ASSERT_TRUE(RunUntilChecked(7));
    EXPECT_EQ(std::vector<std::string>(checked.begin() + 3, checked.end()),
              (std::vector<std::string>{"a", "b", "right", "c"}));
    EXPECT_GE(checkedAt[3] - checkedAt[2], policy.turnInterval);
    for (size_t i = 4; i < checkedAt.size(); ++i) {
        EXPECT_GE(checkedAt[i] - checkedAt[i - 1], policy.turnInterval) << checked[i];
    }
    EXPECT_GE(checkedAt.back() - start, 3 * policy.turnInterval);
}

TEST_F(PacedLoginThrottleTest, NoLogInWaitsForItsTurnLongerThanTheLongestDelay) {
    LoginThrottlePolicy policy = _policy;
    policy.pacedAfterFailures = 1;
    policy.turnInterval = std::chrono::hours{1};
    Make(policy);
    Submit(From("10.0.0.1"), "guess");
    ASSERT_TRUE(_throttle->Paced());

    // Three pages wait for a turn an hour away; the one that leaves is never checked, the others
    // are checked once they have waited the longest delay (1600 ms here).
    const auto gone = From("10.0.0.2");
    const auto admin = From("10.0.0.3");
    const auto other = From("fd00::9");
    const auto start = std::chrono::steady_clock::now();
    Submit(gone, "gone");
    Submit(admin, "right");
    Submit(other, "d");
    _throttle->Forget(gone);
    EXPECT_EQ(checked.size(), 1u);
    ASSERT_TRUE(RunUntilChecked(3));
    EXPECT_EQ(checked, (std::vector<std::string>{"guess", "right", "d"}));
    EXPECT_GE(checkedAt[1] - start, policy.maxDelay);
}

TEST_F(PacedLoginThrottleTest, WhenTheHashingFallsBehindTheAddressThatFailedLeastGoesFirst) {
    // Turns only as log-ins reach the longest delay.
    const LoginThrottlePolicy policy = PacedAfterThree(std::chrono::hours{1});
    Make(policy, std::make_shared<test::FakeSystemTime>());
    const auto a = From("10.0.0.1");
    const auto b = From("10.0.0.2");
    const auto c = From("10.0.0.3");
    Submit(a, "a1");
    Submit(b, "b1");
    Submit(c, "c1");
    ASSERT_TRUE(_throttle->Paced());

    // Each guesses again, then the administrator from an address of its own, 100 ms later; each
    // check now takes 300 ms, longer than the time between their arrivals, as a hashing that cannot
    // keep up would: when the first guess has been checked, all four have waited the longest delay.
    hashing = 300ms;
    Submit(a, "a2");
    Submit(b, "b2");
    Submit(c, "c2");
    _clock->Advance(100ms);
    Submit(From("10.0.0.9"), "right");
    EXPECT_EQ(checked.size(), 3u);
    _clock->Advance(policy.maxDelay - 100ms);
    ASSERT_TRUE(RunUntilChecked(7));
    EXPECT_EQ(std::vector<std::string>(checked.begin() + 3, checked.end()),
              (std::vector<std::string>{"a2", "right", "b2", "c2"}));
}

// The administrator logs in from its address, then guesses from addresses never seen before make
// log-ins take turns: a fresh address has failed as often as the administrator's (never), yet the
// administrator's next log-in from that address goes ahead of all of theirs, at whichever turn comes
// first. A first log-in from another address waits like a guess.
TEST_F(PacedLoginThrottleTest, LogInFromAnAddressThatGaveTheRightPasswordTakesTheNextTurnAheadOfFreshAddresses) {
    struct Case {
        const char* name;
        std::chrono::milliseconds turnInterval;
    };
    for (const Case& when : {Case{"at the interval's turn", 300ms},
                             Case{"at the turn of a guess that waited the longest delay", std::chrono::hours{1}}}) {
        SCOPED_TRACE(when.name);
        const LoginThrottlePolicy policy = PacedAfterThree(when.turnInterval);
        Make(policy, std::make_shared<test::FakeSystemTime>());
        checked.clear();
        hashing = 0ms;
        const auto admin = From("10.0.0.9");
        Submit(admin, "right");
        GuessFromFreshAddresses();
        ASSERT_TRUE(_throttle->Paced());
        ASSERT_EQ(checked.size(), 4u);

        hashing = 50ms;
        Submit(From("fd00::a"), "a");
        Submit(From("fd00::b"), "b");
        Submit(From("10.0.0.10"), "first");  // the administrator, from a new address
        Submit(From("fd00::c"), "c");
        std::vector<std::string> expected;
        if (when.turnInterval < policy.maxDelay) {
            Submit(admin, "right");
            ASSERT_TRUE(CheckedUpTo(5, when.turnInterval));
            expected = {"right", "a", "b", "first", "c"};
        } else {
            // The guesses wait for the longest delay and then go one after the other; the
            // administrator's log-in comes during the hashing of the first and goes next.
            ArrivesDuringTheNextCheck(admin, "right");
            ASSERT_TRUE(CheckedUpTo(5, policy.maxDelay));
            expected = {"a", "right", "b", "first", "c"};
        }
        // The others at the next turns.
        ASSERT_TRUE(CheckedUpTo(9, std::min(when.turnInterval, policy.maxDelay)));
        EXPECT_EQ(std::vector<std::string>(checked.begin() + 4, checked.end()), expected);
    }
}

TEST_F(PacedLoginThrottleTest, OnlyTheLatestAddressesThatGaveTheRightPasswordGoAhead) {
    LoginThrottlePolicy policy = PacedAfterThree(300ms);
    policy.knownAddresses = 2;
    Make(policy, std::make_shared<test::FakeSystemTime>());
    const auto first = From("10.0.0.1");
    const auto second = From("10.0.0.2");
    const auto third = From("10.0.0.3");
    Submit(first, "right");
    Submit(second, "right");
    // Again from the first address: it is among the latest now, ahead of the second, so the third
    // address's log-in makes the second the one forgotten.
    Submit(first, "right");
    Submit(third, "right");
    GuessFromFreshAddresses();
    ASSERT_TRUE(_throttle->Paced());

    Submit(From("fd00::a"), "a");
    Submit(second, "second");
    Submit(third, "third");
    Submit(first, "first");
    ASSERT_TRUE(CheckedUpTo(11, policy.turnInterval));
    EXPECT_EQ(std::vector<std::string>(checked.begin() + 7, checked.end()),
              (std::vector<std::string>{"third", "first", "a", "second"}));
}

TEST_F(PacedLoginThrottleTest, FailuresOlderThanTheWindowNoLongerPace) {
    LoginThrottlePolicy policy = _policy;
    policy.pacedAfterFailures = 2;
    policy.failureWindow = 300ms;
    policy.turnInterval = 10s;
    Make(policy, std::make_shared<test::FakeSystemTime>());
    Submit(From("10.0.0.1"), "a");
    EXPECT_FALSE(_throttle->Paced());
    Submit(From("10.0.0.2"), "b");
    EXPECT_TRUE(_throttle->Paced());
    Submit(From("10.0.0.3"), "c");
    EXPECT_EQ(checked.size(), 2u);

    // "c" waits for its turn (the longest delay, 1600 ms here); by then "a" and "b" are older than
    // the window, "c" alone does not pace, and a new address is checked at once again.
    ASSERT_TRUE(CheckedUpTo(3, policy.maxDelay));
    EXPECT_FALSE(_throttle->Paced());
    Submit(From("10.0.0.4"), "e");
    EXPECT_EQ(checked, (std::vector<std::string>{"a", "b", "c", "e"}));
}

}  // namespace
}  // namespace qel::supervisor::ws
