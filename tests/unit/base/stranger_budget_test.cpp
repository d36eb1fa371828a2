// StrangerBudget: bounded in all whatever the number of addresses; an address that asks again and
// again gives way to a newcomer, and one that has proven itself gives way last.
#include "base/stranger_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qel::base {
namespace {

using namespace std::chrono_literals;
using Clock = StrangerBudget::Clock;

StrangerBudget::Policy SmallPolicy() {
    StrangerBudget::Policy policy;
    policy.perSecond = 10;
    policy.burst = 40;
    policy.perAddressPerSecond = 2;
    policy.perAddressBurst = 8;
    policy.addressesKept = 64;
    return policy;
}

std::string Address(int n) {
    return "2001:db8::" + std::to_string(n);
}

TEST(StrangerBudget, OneAddressIsBoundByItsOwnRateAndTakesNothingInAllWhenRefused) {
    const auto t0 = Clock::now() + 1h;
    StrangerBudget budget(SmallPolicy());
    int admitted = 0;
    for (int i = 0; i < 20; ++i) {
        admitted += budget.Admit("10.0.0.1", t0) ? 1 : 0;
    }
    EXPECT_EQ(admitted, 8);
    EXPECT_EQ(budget.Take("10.0.0.1", t0), StrangerBudget::Verdict::AddressTooFast);
    EXPECT_DOUBLE_EQ(budget.Tokens(t0), 32.0);
    EXPECT_TRUE(budget.Admit("10.0.0.1", t0 + 500ms));  // one token back at 2 a second
}

// A flood from many addresses, each asking many times a second: over 30 s the work done in all is
// the burst's open half and the rate, however many addresses; once the flood's addresses have each
// asked a few times (their first asks look like newcomers'), a newcomer asking once every few
// seconds is admitted every time, and a proven address always is.
TEST(StrangerBudget, AFloodFromManyAddressesIsBoundInAllAndNewcomersAndProvenStillGetIn) {
    const auto t0 = Clock::now() + 1h;
    for (int addresses : {16, 256, 4096}) {
        SCOPED_TRACE(addresses);
        auto policy = SmallPolicy();
        policy.addressesKept = 8192;
        StrangerBudget budget(policy);
        budget.Prove("192.168.1.2", t0);
        int flood = 0;
        int newcomer = 0;
        int proven = 0;
        int asked = 0;
        int next = 0;
        for (int ms = 0; ms < 30000; ms += 1) {
            const auto now = t0 + std::chrono::milliseconds(ms);
            // 4,000 asks a second from the flood, its addresses in turn.
            for (int k = 0; k < 4; ++k) {
                flood += budget.Admit(Address(next++ % addresses), now) ? 1 : 0;
            }
            if (ms % 3000 == 1500) {
                proven += budget.Admit("192.168.1.2", now) ? 1 : 0;
                if (ms > 6000) {
                    ++asked;
                    newcomer += budget.Admit("10.1.0." + std::to_string(ms / 3000), now) ? 1 : 0;
                }
            }
        }
        EXPECT_LE(flood, 20 + 30 * 10 + 1);
        EXPECT_GE(flood, 30 * 10 - 20);
        EXPECT_EQ(newcomer, asked);
        EXPECT_EQ(proven, 10);
        EXPECT_LE(budget.Addresses(), 8192u);
    }
}

// Quiet addresses share the quarter below the open half with newcomers; only a proven address
// reaches the last quarter.
TEST(StrangerBudget, TheLastQuarterIsKeptForProvenAddresses) {
    const auto t0 = Clock::now() + 1h;
    StrangerBudget budget(SmallPolicy());
    budget.Prove("admin", t0);
    int quiet = 0;
    for (int i = 0; i < 100; ++i) {
        quiet += budget.Admit(Address(i), t0) ? 1 : 0;
    }
    EXPECT_EQ(quiet, 30);  // 40 tokens, 10 kept
    EXPECT_EQ(budget.Take(Address(1000), t0), StrangerBudget::Verdict::Busy);
    int admin = 0;
    for (int i = 0; i < 20; ++i) {
        admin += budget.Admit("admin", t0) ? 1 : 0;
    }
    EXPECT_EQ(admin, 8);  // its own rate still holds
    EXPECT_TRUE(budget.Proven("admin", t0 + 14min));
    EXPECT_FALSE(budget.Proven("admin", t0 + 16min));
    EXPECT_FALSE(budget.Proven(Address(1), t0));
}

TEST(StrangerBudget, TheBooksStayBoundedAndSafeFromManyThreads) {
    auto policy = SmallPolicy();
    policy.perSecond = 1e9;
    policy.burst = 1e9;
    StrangerBudget budget(policy);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&budget, t] {
            for (int i = 0; i < 5000; ++i) {
                budget.Take(Address(t * 100000 + i));
                if (i % 100 == 0) {
                    budget.Prove(Address(i));
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_LE(budget.Addresses(), 64u);
    EXPECT_GT(budget.Addresses(), 0u);
}

}  // namespace
}  // namespace qel::base
