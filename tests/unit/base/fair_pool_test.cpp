// FairPool: when full, the largest holder gives way, oldest evictable entry first; a smaller holder
// is never refused nor evicted while a larger one has something to give.
#include "base/fair_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::base {
namespace {

using Pool = FairPool<std::string, int>;

TEST(FairPool, AdmitsWhileThereIsRoomAndRefusesAnIdHeldAlready) {
    Pool pool(3);
    EXPECT_TRUE(pool.Admit("a", 1, true));
    EXPECT_TRUE(pool.Admit("a", 2, true));
    EXPECT_FALSE(pool.Admit("b", 2, true));
    EXPECT_EQ(pool.Size(), 2u);
    EXPECT_EQ(pool.Count("a"), 2u);
    EXPECT_EQ(pool.Count("b"), 0u);
}

TEST(FairPool, WhenFullTheLargestHolderGivesWayOldestFirst) {
    Pool pool(4);
    ASSERT_TRUE(pool.Admit("flood", 1, true));
    ASSERT_TRUE(pool.Admit("other", 2, true));
    ASSERT_TRUE(pool.Admit("flood", 3, true));
    ASSERT_TRUE(pool.Admit("flood", 4, true));

    auto admission = pool.Admit("admin", 5, true);
    ASSERT_TRUE(admission.admitted);
    ASSERT_TRUE(admission.evicted.has_value());
    EXPECT_EQ(*admission.evicted, 1);
    EXPECT_FALSE(pool.Contains(1));
    EXPECT_EQ(pool.Count("flood"), 2u);
    EXPECT_EQ(pool.Size(), 4u);

    // The largest holder itself coming back is refused: nobody holds more than it.
    EXPECT_FALSE(pool.Admit("flood", 6, true));
    // "other" (1) and "admin" (1) hold fewer than flood (2): each still gets in at its cost.
    auto second = pool.Admit("other", 7, true);
    ASSERT_TRUE(second.admitted);
    EXPECT_EQ(*second.evicted, 3);
}

TEST(FairPool, ALargestHolderWithNothingEvictableIsPassedOverForTheNextLargest) {
    Pool pool(5);
    ASSERT_TRUE(pool.Admit("logged-in", 1, false));
    ASSERT_TRUE(pool.Admit("logged-in", 2, false));
    ASSERT_TRUE(pool.Admit("logged-in", 3, false));
    ASSERT_TRUE(pool.Admit("idle", 4, true));
    ASSERT_TRUE(pool.Admit("idle", 5, true));
    auto admission = pool.Admit("new", 6, true);
    ASSERT_TRUE(admission.admitted);
    EXPECT_EQ(*admission.evicted, 4);

    // Only entries that may not be evicted, or holders no larger than the newcomer's key: refused.
    EXPECT_FALSE(pool.Admit("idle", 7, true));
    EXPECT_FALSE(pool.Admit("new", 8, true));
    EXPECT_EQ(pool.Size(), 5u);
}

TEST(FairPool, AnEntryMadeUnevictableIsKeptAndOneMadeEvictableGoes) {
    Pool pool(3);
    ASSERT_TRUE(pool.Admit("a", 1, true));
    ASSERT_TRUE(pool.Admit("a", 2, true));
    ASSERT_TRUE(pool.Admit("b", 3, true));
    pool.SetEvictable(1, false);  // logged in
    auto admission = pool.Admit("c", 4, true);
    ASSERT_TRUE(admission.admitted);
    EXPECT_EQ(*admission.evicted, 2);
    EXPECT_TRUE(pool.Contains(1));
    pool.SetEvictable(1, true);
    pool.SetEvictable(3, false);
    // a, b and c hold one each: d (0) evicts the oldest evictable among them, entry 1.
    auto next = pool.Admit("d", 5, true);
    ASSERT_TRUE(next.admitted);
    EXPECT_EQ(*next.evicted, 1);
}

TEST(FairPool, ThePerKeyCeilingRefusesWhateverTheRoom) {
    Pool pool(10, 2);
    ASSERT_TRUE(pool.Admit("a", 1, true));
    ASSERT_TRUE(pool.Admit("a", 2, true));
    EXPECT_FALSE(pool.Admit("a", 3, true));
    pool.Remove(1);
    EXPECT_TRUE(pool.Admit("a", 3, true));
    pool.Remove(42);  // unknown: ignored
    EXPECT_EQ(pool.Size(), 2u);
}

// Many keys each holding one entry (an attacker with many addresses): a newcomer evicts the oldest
// entry of all, so the newest entry outlives capacity - 1 further newcomers.
TEST(FairPool, WithOneEntryPerKeyTheNewestOutlivesAFullRoundOfNewcomers) {
    const int capacity = 8;
    Pool pool(capacity);
    int id = 0;
    for (; id < capacity; ++id) {
        ASSERT_TRUE(pool.Admit("attacker" + std::to_string(id), id, true));
    }
    ASSERT_TRUE(pool.Admit("admin", 100, true).admitted);
    for (int round = 0; round < capacity - 1; ++round, ++id) {
        auto admission = pool.Admit("attacker" + std::to_string(id), id, true);
        ASSERT_TRUE(admission.admitted);
        ASSERT_NE(*admission.evicted, 100) << "after " << round << " newcomers";
    }
    EXPECT_TRUE(pool.Contains(100));
    EXPECT_EQ(pool.Size(), static_cast<size_t>(capacity));
    EXPECT_EQ(pool.Keys(), static_cast<size_t>(capacity));
}

// Whatever the order of arrivals, a newcomer is refused only in a full pool, the pool never grows
// past its capacity, and an eviction only ever takes from a key holding more than the newcomer's.
TEST(FairPool, NoSmallerHolderIsEvictedOrRefusedOverARandomRun) {
    Pool pool(16, 0);
    uint32_t seed = 12345;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int id = 0; id < 5000; ++id) {
        const std::string key = "k" + std::to_string(next() % 7);
        const bool evictable = next() % 5 != 0;
        const size_t held = pool.Count(key);
        const bool fullBefore = pool.Full();
        std::vector<size_t> before;
        for (int k = 0; k < 7; ++k) {
            before.push_back(pool.Count("k" + std::to_string(k)));
        }
        auto admission = pool.Admit(key, id, evictable);
        if (!fullBefore) {
            EXPECT_TRUE(admission.admitted && !admission.evicted) << "refused with room to spare";
        } else if (admission.admitted) {
            EXPECT_TRUE(admission.evicted.has_value()) << "admitted past the capacity";
        }
        if (admission.evicted) {
            for (int k = 0; k < 7; ++k) {
                const std::string other = "k" + std::to_string(k);
                if (pool.Count(other) + 1 == before[k] && other != key) {
                    EXPECT_GT(before[k], held) << "evicted a holder no larger than the newcomer's";
                }
            }
        }
        if (next() % 3 == 0) {
            pool.Remove(static_cast<int>(next() % (id + 1)));
        }
    }
}


// Churn from many keys holding one entry each: what has proven itself outlives every newcomer that
// has proven nothing, and a key that holds more still gives way first whatever its standing.
TEST(FairPool, AmongHoldersOfAsManyTheLowestStandingGivesWayFirst) {
    constexpr int kProven = Pool::kProven;
    constexpr int kFailed = Pool::kNewcomer - 1;
    Pool pool(4);
    ASSERT_TRUE(pool.Admit("app", 1, true, kProven));
    ASSERT_TRUE(pool.Admit("page", 2, true));
    pool.SetStanding(2, kProven);
    ASSERT_TRUE(pool.Admit("guesser", 3, true));
    pool.SetStanding(3, kFailed);
    ASSERT_TRUE(pool.Admit("fresh", 4, true));
    EXPECT_EQ(pool.Standing(2), kProven);

    // The failed one first, then the newcomers in their order, never the proven while one is left.
    std::vector<int> evicted;
    for (int id = 10; id < 16; ++id) {
        auto admission = pool.Admit("churn" + std::to_string(id), id, true);
        ASSERT_TRUE(admission.admitted);
        evicted.push_back(*admission.evicted);
    }
    EXPECT_EQ(evicted, (std::vector<int>{3, 4, 10, 11, 12, 13}));
    EXPECT_TRUE(pool.Contains(1));
    EXPECT_TRUE(pool.Contains(2));

    // A key holding a proven entry and one that has proven nothing weighs more than a stranger
    // holding one entry: it gives way, with its lowest-standing entry.
    Pool most(3);
    ASSERT_TRUE(most.Admit("app", 1, true, kProven));
    ASSERT_TRUE(most.Admit("app", 2, true));
    ASSERT_TRUE(most.Admit("fresh", 3, true));
    auto admission = most.Admit("late", 4, true);
    ASSERT_TRUE(admission.admitted);
    EXPECT_EQ(*admission.evicted, 2);

    // When only proven entries are left, a newcomer still gets in: the oldest of them goes.
    Pool proven(2);
    ASSERT_TRUE(proven.Admit("a", 1, true, kProven));
    ASSERT_TRUE(proven.Admit("b", 2, true, kProven));
    auto newcomer = proven.Admit("c", 3, true);
    ASSERT_TRUE(newcomer.admitted);
    EXPECT_EQ(*newcomer.evicted, 1);
}

// An app holds its stream's and its calls' connections, both proven, while strangers churn from
// many addresses holding one connection each: the app's address weighs less than any of them, so
// its connections outlive the churn and its next connection gets in; past the allowance, proven
// entries weigh in full again.
TEST(FairPool, AFewProvenEntriesWeighLessThanOneStrangerEntry) {
    constexpr int kProven = Pool::kProven;
    Pool pool(6);
    ASSERT_TRUE(pool.Admit("app", 1, true, kProven));
    ASSERT_TRUE(pool.Admit("app", 2, true));
    pool.SetStanding(2, kProven);  // its first call answered
    int id = 10;
    for (; id < 14; ++id) {
        ASSERT_TRUE(pool.Admit("stranger" + std::to_string(id), id, true));
    }
    for (int round = 0; round < 40; ++round, ++id) {
        auto admission = pool.Admit("stranger" + std::to_string(id), id, true);
        ASSERT_TRUE(admission.admitted);
        ASSERT_NE(*admission.evicted, 1);
        ASSERT_NE(*admission.evicted, 2);
    }
    // The app's channel dropped and opened again (from an address proven lately): it gets in.
    pool.Remove(2);
    auto back = pool.Admit("app", 3, true, kProven);
    ASSERT_TRUE(back.admitted);
    EXPECT_NE(*back.evicted, 1);

    // One key holding proven entries past the allowance weighs in full for the rest: a newcomer
    // takes its oldest; another key with as many proven entries as the allowance is kept.
    Pool crowd(2 * Pool::kProvenAllowance + 2);
    for (int n = 0; n < static_cast<int>(Pool::kProvenAllowance) + 2; ++n) {
        ASSERT_TRUE(crowd.Admit("crowd", n, true, kProven));
    }
    for (int n = 100; n < 100 + static_cast<int>(Pool::kProvenAllowance); ++n) {
        ASSERT_TRUE(crowd.Admit("device", n, true, kProven));
    }
    auto newcomer = crowd.Admit("new", 200, true);
    ASSERT_TRUE(newcomer.admitted);
    EXPECT_EQ(*newcomer.evicted, 0);
    // ...but the crowd's own newcomer, weighing more than the device already, is refused.
    EXPECT_FALSE(crowd.Admit("crowd", 201, true));
}

}  // namespace
}  // namespace qel::base
