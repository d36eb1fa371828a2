// The running clock leaves out the time in which its owner's periodic check did not run.
#include "base/running_clock.h"
#include "support/fake_system_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace qel::base {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

TEST(RunningClockTest, LeavesOutWhatLiesBeyondOnePeriodOfALateCheck) {
    struct Case {
        const char* name;
        std::vector<milliseconds> gaps;  // between the checks' observations
        milliseconds missed;
    };
    const std::vector<Case> cases = {
        {"on time", {1000ms, 1000ms, 1000ms}, 0ms},
        {"late, up to two periods", {1999ms, 2000ms}, 0ms},
        {"over two periods", {2001ms}, 1001ms},
        {"stopped twice", {1000ms, 12000ms, 1000ms, 5500ms}, 15500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = std::make_shared<test::FakeSystemTime>();
        RunningClock clock(plain, milliseconds(1000));
        const auto start = clock.Now();
        clock.Observe();  // the first observation has nothing before it
        milliseconds passed{0};
        for (const milliseconds gap : c.gaps) {
            plain->Advance(gap);
            passed += gap;
            clock.Observe();
        }
        EXPECT_EQ(clock.Missed(), c.missed);
        EXPECT_EQ(clock.Now() - start, passed - c.missed);
    }
}

}  // namespace
}  // namespace qel::base
