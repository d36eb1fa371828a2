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
            policy, _clock, [this](const WsRawMessage& raw) { refused.push_back(raw.payload.value("password", "")); });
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
    std::vector<std::string> refused;  // answered as refused without a check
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
    // The first failure is written at once, naming its address; the others within 10 s are
    // counted in the next line.
    EXPECT_EQ(_log.Count("Log-in refused for 127.0.0.1:", "WARNING"), 1u);
    EXPECT_TRUE(_log.Contains("its next log-in is checked at once; 1 log-ins refused since the last such line",
                              "WARNING"));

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

// A log-in that gets no turn within the longest wait is answered as refused without being checked
// (no hashing), and counts as a failure of its address; the one that leaves is never answered.
TEST_F(PacedLoginThrottleTest, NoLogInWaitsForItsTurnLongerThanTheLongestWaitAndThoseLateAreNotChecked) {
    LoginThrottlePolicy policy = _policy;
    policy.pacedAfterFailures = 1;
    policy.turnInterval = std::chrono::hours{1};
    policy.maxTurnWait = 1600ms;
    Make(policy, std::make_shared<test::FakeSystemTime>());
    Submit(From("10.0.0.1"), "guess");
    ASSERT_TRUE(_throttle->Paced());

    const auto gone = From("10.0.0.2");
    const auto admin = From("10.0.0.3");
    const auto other = From("fd00::9");
    Submit(gone, "gone");
    Submit(admin, "right");
    Submit(other, "d");
    _throttle->Forget(gone);
    _clock->Advance(policy.maxTurnWait - 1ms);
    _loop->RunNoWait();
    EXPECT_TRUE(refused.empty());
    _clock->Advance(1ms);
    ASSERT_TRUE(test::RunUntil(*_loop, [&] { return refused.size() >= 2; }));
    EXPECT_EQ(refused, (std::vector<std::string>{"right", "d"}));
    EXPECT_EQ(checked, (std::vector<std::string>{"guess"}));
    EXPECT_EQ(_throttle->RefusedUnchecked(), 2u);
    EXPECT_EQ(admin->Standing(), base::websocket::IConnection::kStandingFailed);
}

// Guessers from many addresses that have failed before, and their log-ins keep coming faster than
// the turns: one check a turn, each a turn interval after the one before ended, whatever waits; the
// first log-in of an address without failures takes the next turn ahead of every guess; guesses
// that get no turn in time are refused unchecked.
TEST_F(PacedLoginThrottleTest, FirstLogInOfANewAddressGoesAheadOfGuessersAndTheHashingStaysBounded) {
    LoginThrottlePolicy policy = PacedAfterThree(500ms);
    policy.freeFailures = 100;  // their own delays out of the way: the turns alone order them
    policy.maxTurnWait = 8s;
    policy.pacedAfterFailures = 40;  // the guessers' first guesses are checked at once
    policy.maxWaiting = 8;           // each guesser leaves up to 7 guesses waiting
    Make(policy, std::make_shared<test::FakeSystemTime>());
    std::vector<std::shared_ptr<test::FakeWsConnection>> guessers;
    for (int i = 0; i < 40; ++i) {
        guessers.push_back(From("fd00::" + std::to_string(100 + i)));
    }
    // Each guesser fails once, the last failure makes log-ins take turns.
    hashing = 200ms;
    for (const auto& guesser : guessers) {
        Submit(guesser, "guess");
    }
    ASSERT_TRUE(_throttle->Paced());
    const size_t pacedFrom = checked.size();
    std::vector<std::shared_ptr<test::FakeWsConnection>> admins;
    size_t answered = 0;
    std::vector<size_t> waited;  // turns the administrator's first log-ins waited
    for (int round = 0; round < 6; ++round) {
        // Every guesser guesses again; then the administrator from a new address.
        for (const auto& guesser : guessers) {
            Submit(guesser, "guess");
        }
        admins.push_back(From("10.9.0." + std::to_string(round + 1)));
        Submit(admins.back(), "right");
        EXPECT_EQ(admins.back()->Standing(), base::websocket::IConnection::kStandingWaiting) << round;
        const size_t before = checked.size();
        for (int turn = 0; turn < 20 && std::count(checked.begin(), checked.end(), "right") == round; ++turn) {
            _clock->Advance(policy.turnInterval);
            ASSERT_TRUE(test::RunUntil(*_loop, [&] { return checked.size() > before + turn || refused.size() > answered; }));
            answered = refused.size();
        }
        ASSERT_EQ(std::count(checked.begin(), checked.end(), "right"), round + 1) << round;
        waited.push_back(checked.size() - before);
        // The guessers' pages rank below it: their log-ins failed.
        EXPECT_EQ(guessers.back()->Standing(), base::websocket::IConnection::kStandingFailed);
    }
    // Each of the administrator's first log-ins had at most one check before it (the one whose turn
    // was taken when it came).
    for (const size_t turns : waited) {
        EXPECT_LE(turns, 2u);
    }
    // One check a turn: never two closer than the hashing and the turn interval.
    // The guesses left take the turns that follow, one each.
    for (int turn = 0; turn < 10; ++turn) {
        const size_t before = checked.size() + refused.size();
        _clock->Advance(policy.turnInterval + hashing);
        ASSERT_TRUE(test::RunUntil(*_loop, [&] { return checked.size() + refused.size() > before; }))
            << turn << " " << checked.size() << " " << refused.size();
    }
    ASSERT_GT(checkedAt.size(), pacedFrom + 12);
    for (size_t i = pacedFrom; i < checkedAt.size(); ++i) {
        EXPECT_GE(checkedAt[i] - checkedAt[i - 1], hashing + policy.turnInterval) << i;
    }
    // The guesses that got no turn were answered unchecked.
    EXPECT_GT(refused.size(), 0u);
}

// 4,096 addresses that each failed once keep their failures on record: a log-in from the first of
// them, waiting beside a new address's first log-in, goes after it.
TEST_F(PacedLoginThrottleTest, FailuresOf4096AddressesStayOnRecord) {
    LoginThrottlePolicy policy;
    policy.pacedAfterFailures = 4097;
    Make(policy, std::make_shared<test::FakeSystemTime>());
    std::vector<std::shared_ptr<test::FakeWsConnection>> pages;
    for (int i = 0; i < 4096; ++i) {
        pages.push_back(From("fd00::1:" + std::to_string(i)));
        Submit(pages.back(), "guess");
        _throttle->Forget(pages.back());
        pages.back()->PeerGone();
    }
    ASSERT_FALSE(_throttle->Paced());
    Submit(From("fd00::2:0"), "guess");
    ASSERT_TRUE(_throttle->Paced());
    ASSERT_EQ(checked.size(), 4097u);
    EXPECT_GE(_throttle->PeersKept(), 4097u);

    const auto again = From("fd00::1:0");
    const auto admin = From("10.9.0.1");
    Submit(again, "guess again");
    Submit(admin, "right");
    EXPECT_EQ(again->Standing(), base::websocket::IConnection::kStandingNewcomer);
    EXPECT_EQ(admin->Standing(), base::websocket::IConnection::kStandingWaiting);
    ASSERT_TRUE(CheckedUpTo(4099, policy.turnInterval));
    EXPECT_EQ(std::vector<std::string>(checked.end() - 2, checked.end()),
              (std::vector<std::string>{"right", "guess again"}));
}

// Failed log-ins from many addresses: the first is written at once naming its address, then at most
// one line every 10 s, naming the address of the failure that writes it and counting the others.
TEST_F(PacedLoginThrottleTest, FailedLogInsAreLoggedThrottledNamingTheirAddress) {
    Make(_policy, std::make_shared<test::FakeSystemTime>());
    for (int i = 1; i <= 5; ++i) {
        Submit(From("10.0.1." + std::to_string(i)), "guess");
        _clock->Advance(1s);
    }
    EXPECT_EQ(_log.Count("Log-in refused for ", "WARNING"), 1u);
    EXPECT_TRUE(_log.Contains("Log-in refused for 10.0.1.1:", "WARNING"));
    _clock->Advance(5s);
    Submit(From("10.0.1.9"), "guess");
    EXPECT_EQ(_log.Count("Log-in refused for ", "WARNING"), 2u);
    EXPECT_TRUE(_log.Contains("Log-in refused for 10.0.1.9:", "WARNING"));
    EXPECT_TRUE(_log.Contains("5 log-ins refused since the last such line", "WARNING"));
}

// Standing of a page at each step: waiting its turn from an address without failures, from a known
// address, from an address with failures; failed; a known address's page is proven.
TEST_F(PacedLoginThrottleTest, PagesTakeTheStandingOfTheirLogIn) {
    Make(PacedAfterThree(300ms), std::make_shared<test::FakeSystemTime>());
    using base::websocket::IConnection;
    const auto admin = From("10.0.0.9");
    Submit(admin, "right");
    EXPECT_TRUE(_throttle->Known("10.0.0.9"));
    EXPECT_FALSE(_throttle->Known("fd00::1"));
    GuessFromFreshAddresses();
    ASSERT_TRUE(_throttle->Paced());

    const auto fresh = From("10.0.0.10");
    const auto known = From("10.0.0.9");
    const auto failedBefore = From("fd00::1");
    Submit(fresh, "wrong");
    Submit(known, "right");
    Submit(failedBefore, "guess");
    EXPECT_EQ(fresh->Standing(), IConnection::kStandingWaiting);
    EXPECT_EQ(known->Standing(), IConnection::kStandingProven);
    EXPECT_EQ(failedBefore->Standing(), IConnection::kStandingNewcomer);
    ASSERT_TRUE(CheckedUpTo(7, 300ms));
    EXPECT_EQ(std::vector<std::string>(checked.begin() + 4, checked.end()),
              (std::vector<std::string>{"right", "wrong", "guess"}));
    EXPECT_EQ(fresh->Standing(), IConnection::kStandingFailed);
    EXPECT_EQ(failedBefore->Standing(), IConnection::kStandingFailed);
    EXPECT_EQ(known->Standing(), IConnection::kStandingProven);
}

// The administrator logs in from its address, then guesses from addresses never seen before make
// log-ins take turns: a fresh address has failed as often as the administrator's (never), yet the
// administrator's next log-in from that address goes ahead of all of theirs, at whichever turn comes
// first. A first log-in from another address waits like a guess.
TEST_F(PacedLoginThrottleTest, LogInFromAnAddressThatGaveTheRightPasswordTakesTheNextTurnAheadOfFreshAddresses) {
    struct Case {
        const char* name;
        std::chrono::milliseconds turnInterval;
        bool duringCheck;  // the administrator's log-in comes during the hashing of the first guess
    };
    for (const Case& when : {Case{"before the next turn", 300ms, false},
                             Case{"during the check of a guess", 1200ms, true}}) {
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
        if (!when.duringCheck) {
            Submit(admin, "right");
            ASSERT_TRUE(CheckedUpTo(5, when.turnInterval));
            expected = {"right", "a", "b", "first", "c"};
        } else {
            // It goes next, ahead of the guesses that came before it.
            ArrivesDuringTheNextCheck(admin, "right");
            ASSERT_TRUE(CheckedUpTo(5, when.turnInterval));
            expected = {"a", "right", "b", "first", "c"};
        }
        // The others at the next turns.
        ASSERT_TRUE(CheckedUpTo(9, when.turnInterval));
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
    policy.turnInterval = 1600ms;
    Make(policy, std::make_shared<test::FakeSystemTime>());
    Submit(From("10.0.0.1"), "a");
    EXPECT_FALSE(_throttle->Paced());
    Submit(From("10.0.0.2"), "b");
    EXPECT_TRUE(_throttle->Paced());
    Submit(From("10.0.0.3"), "c");
    EXPECT_EQ(checked.size(), 2u);

    // "c" waits for its turn (1600 ms here); by then "a" and "b" are older than
    // the window, "c" alone does not pace, and a new address is checked at once again.
    ASSERT_TRUE(CheckedUpTo(3, policy.turnInterval));
    EXPECT_FALSE(_throttle->Paced());
    Submit(From("10.0.0.4"), "e");
    EXPECT_EQ(checked, (std::vector<std::string>{"a", "b", "c", "e"}));
}

}  // namespace
}  // namespace qel::supervisor::ws
