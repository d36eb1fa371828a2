// The per-key rate: a burst, then the refill rate; keys apart; the books bounded without giving an
// emptied key a new burst.
#include "base/keyed_rate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qel::base {
namespace {

using namespace std::chrono_literals;

size_t Granted(KeyedRate& rate, const std::string& key, int asks, KeyedRate::Clock::time_point now) {
    size_t granted = 0;
    for (int i = 0; i < asks; ++i) {
        granted += rate.Take(key, now) ? 1 : 0;
    }
    return granted;
}

TEST(KeyedRate, ABurstThenTheRateForEachKeyApart) {
    const auto start = KeyedRate::Clock::time_point{} + 1h;
    KeyedRate rate(10, 20, 16);
    EXPECT_EQ(Granted(rate, "a", 100, start), 20u);
    EXPECT_EQ(Granted(rate, "b", 5, start), 5u);  // another key has its own bucket
    EXPECT_EQ(Granted(rate, "a", 100, start + 500ms), 5u);
    EXPECT_EQ(Granted(rate, "a", 100, start + 10s), 20u);  // never more than the burst
    EXPECT_EQ(Granted(rate, "a", 1, start + 10s), 0u);
}

TEST(KeyedRate, TheBooksStayBoundedAndAnEmptiedKeyKeepsItsState) {
    const auto start = KeyedRate::Clock::time_point{} + 1h;
    KeyedRate rate(1, 4, 3);
    EXPECT_EQ(Granted(rate, "hog", 10, start), 4u);
    EXPECT_EQ(Granted(rate, "half", 2, start), 2u);
    EXPECT_EQ(Granted(rate, "once", 1, start), 1u);
    // A new key past the bound lets go of the one with the most tokens, never the emptied one.
    EXPECT_EQ(Granted(rate, "new", 1, start), 1u);
    EXPECT_EQ(rate.Keys(), 3u);
    EXPECT_EQ(Granted(rate, "hog", 1, start), 0u);
    // Refilled buckets are let go first and lose nothing; the emptied key is still short.
    EXPECT_EQ(Granted(rate, "other", 1, start + 3s), 1u);
    EXPECT_LE(rate.Keys(), 3u);
    EXPECT_EQ(Granted(rate, "hog", 10, start + 3s), 3u);
}

}  // namespace
}  // namespace qel::base
