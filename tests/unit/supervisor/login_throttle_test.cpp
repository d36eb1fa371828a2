// Slowed log-in guessing: which log-ins are checked at once, which wait for the loop's timer, and
// what a connection that pipelines guesses gets.
#include "supervisor/ws/login_throttle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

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
        _throttle = std::make_unique<LoginThrottle>(
            _loop,
            [this](const WsRawMessage& raw) {
                checked.push_back(raw.payload.value("password", ""));
                return raw.payload.value("password", "") == "right";
            },
            _policy);
    }
    ~LoginThrottleTest() override {
        _throttle.reset();
        _loop->CloseAll();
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
    test::FakeWsServer _server;
    LoginThrottlePolicy _policy;
    std::unique_ptr<LoginThrottle> _throttle;
    std::vector<std::string> checked;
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

}  // namespace
}  // namespace qel::supervisor::ws
