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

// Below the open half: a quarter for quiet addresses, an eighth for addresses never seen, the last
// eighth for proven ones only.
TEST(StrangerBudget, EachTierBelowTheOpenHalfIsKeptForThoseWhoNeedItMost) {
    const auto t0 = Clock::now() + 1h;
    auto policy = SmallPolicy();  // 40 tokens
    policy.addressesKept = 1024;
    StrangerBudget budget(policy);
    budget.Prove("admin", t0);
    // Many addresses asking twice: their first asks take the tokens down to the newcomers' eighth.
    int taken = 0;
    for (int i = 0; i < 100; ++i) {
        taken += budget.Admit(Address(i), t0) ? 1 : 0;
    }
    EXPECT_EQ(taken, 35);
    // The same addresses again, half a second later: no longer newcomers, so refused while no more
    // than the quiet quarter is left; a newcomer's first ask still gets in.
    const auto t1 = t0 + 500ms;  // 5 tokens back: 10
    taken = 0;
    for (int i = 0; i < 100; ++i) {
        taken += budget.Admit(Address(i), t1) ? 1 : 0;
    }
    EXPECT_EQ(taken, 0);
    EXPECT_TRUE(budget.Admit("10.9.9.9", t1));
    // Quiet addresses (one ask some seconds ago) reach down to the quarter.
    const auto t2 = t0 + 30s;  // full again
    taken = 0;
    for (int i = 0; i < 100; ++i) {
        taken += budget.Admit(Address(i), t2) ? 1 : 0;
    }
    EXPECT_EQ(taken, 30);
    // Every newcomer stops at the last eighth; the proven address takes it, within its own rate.
    for (int i = 1000; i < 1100; ++i) {
        budget.Admit(Address(i), t2);
    }
    EXPECT_EQ(budget.Take(Address(2000), t2), StrangerBudget::Verdict::Busy);
    int admin = 0;
    for (int i = 0; i < 20; ++i) {
        admin += budget.Admit("admin", t2) ? 1 : 0;
    }
    EXPECT_EQ(admin, 5);
    EXPECT_TRUE(budget.Proven("admin", t0 + 14min));
    EXPECT_FALSE(budget.Proven("admin", t0 + 16min));
    EXPECT_FALSE(budget.Proven(Address(1), t0));
}

// A flood spread over many fresh addresses keeps the budget down to the newcomers' eighth; a page
// that connects again every second after being turned away stays quiet, and gets in as soon as
// the quiet quarter has a token, ahead of the addresses that ask again and again.
TEST(StrangerBudget, APageTurnedAwayByTheBudgetStaysQuiet) {
    const auto t0 = Clock::now() + 1h;
    auto policy = SmallPolicy();  // 40 tokens, 10 a second
    policy.addressesKept = 1024;
    StrangerBudget budget(policy);
    int fresh = 0;
    for (int second = 0; second < 3; ++second) {
        const auto now = t0 + std::chrono::seconds(second);
        budget.Admit("loud", now);  // granted while it may: it asks again and again
        for (int i = 0; i < 60; ++i) {
            budget.Admit(Address(fresh++), now);
        }
        EXPECT_EQ(budget.Take("page", now), StrangerBudget::Verdict::Busy) << second;
    }
    // 10 tokens back over the newcomers' 5: the quiet quarter (10) has some, the open half none.
    const auto t3 = t0 + 3s;
    EXPECT_EQ(budget.Take("loud", t3), StrangerBudget::Verdict::Busy);
    EXPECT_EQ(budget.Take("page", t3), StrangerBudget::Verdict::Admitted);
}

// Addresses proven once (pages held open long enough) that then flood as fast as their own rate
// allows: below the open half they take only the proven reserve, and newcomers get in beside them
// every second.
TEST(StrangerBudget, ProvenAddressesThatFloodLeaveNewcomersTheirShare) {
    const auto t0 = Clock::now() + 1h;
    StrangerBudget budget(SmallPolicy());  // 40 tokens, 10 a second; 2 a second an address
    for (int n = 0; n < 8; ++n) {
        budget.Prove(Address(n), t0);
    }
    int newcomers = 0;
    for (int ms = 0; ms < 10000; ms += 100) {
        const auto now = t0 + std::chrono::milliseconds(ms);
        for (int n = 0; n < 8; ++n) {
            budget.Admit(Address(n), now);
            budget.Admit(Address(n), now);
        }
        if (ms >= 2000 && ms % 1000 == 500) {
            EXPECT_TRUE(budget.Admit(Address(100 + ms / 1000), now)) << ms;
            ++newcomers;
        }
    }
    EXPECT_EQ(newcomers, 8);
}

TEST(StrangerBudget, AcceptsInAllAreBoundedAndTellHowLongToWait) {
    const auto t0 = Clock::now() + 1h;
    auto policy = SmallPolicy();
    policy.acceptsPerSecond = 100;
    policy.acceptBurst = 50;
    StrangerBudget budget(policy);
    int accepted = 0;
    for (int i = 0; i < 200; ++i) {
        accepted += budget.TakeAccept(t0) ? 1 : 0;
    }
    EXPECT_EQ(accepted, 50);
    EXPECT_EQ(budget.UntilAccept(t0), std::chrono::milliseconds(10));
    EXPECT_EQ(budget.UntilAccept(t0 + 10ms), Clock::duration::zero());
    EXPECT_TRUE(budget.TakeAccept(t0 + 10ms));
    EXPECT_FALSE(budget.TakeAccept(t0 + 10ms));
    // A second of accepts at the rate, whatever was asked.
    accepted = 0;
    for (int ms = 11; ms <= 1010; ++ms) {
        for (int k = 0; k < 10; ++k) {
            accepted += budget.TakeAccept(t0 + std::chrono::milliseconds(ms)) ? 1 : 0;
        }
    }
    EXPECT_NEAR(accepted, 100, 1);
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
