#include "base/scope_time_logger.h"

#include "support/fake_system_time.h"
#include "support/log_capture.h"

#include <easylogging++.h>
#include <gmock/gmock.h>

#include <chrono>
#include <memory>
#include <string>

namespace qel::base {
namespace {

using namespace std::chrono_literals;
using qel::test::FakeSystemTime;
using qel::test::LogCapture;

struct DurationCase {
    std::chrono::nanoseconds elapsed;
    int minimumMs;
    const char* expected;  // the trace line, or nullptr when nothing may be written
};

TEST(ScopeTimeLoggerTest, LogsWholeMillisecondsFromTheMinimumOn) {
    const DurationCase cases[] = {
        {900us, 1, nullptr},
        {1ms, 1, "Scope \"Core message manager\" finished. Duration:1 ms."},
        {1999999ns, 1, "Scope \"Core message manager\" finished. Duration:1 ms."},
        {300us, 0, "Scope \"Core message manager\" finished. Duration:0 ms."},
        {1234567891ns, 1, "Scope \"Core message manager\" finished. Duration:1234 ms."},
        {49999ms, 50000, nullptr},
        {-5ms, 0, nullptr},  // a clock that went backwards gives a negative duration
    };
    for (const DurationCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.elapsed.count()) + " ns, minimum " + std::to_string(c.minimumMs));
        LogCapture capture;
        auto clock = std::make_shared<FakeSystemTime>();
        {
            ScopeTimeLogger timer("Core message manager", c.minimumMs, clock);
            clock->Advance(c.elapsed);
        }
        if (c.expected == nullptr) {
            EXPECT_THAT(capture.Lines(), testing::IsEmpty());
        } else {
            EXPECT_THAT(capture.Messages("TRACE"), testing::ElementsAre(c.expected));
            ASSERT_EQ(capture.Lines().size(), 1u);
            EXPECT_EQ(capture.Lines()[0].logger, "default");
        }
    }
}

TEST(ScopeTimeLoggerTest, WritesNothingWhileTraceIsOff) {
    LogCapture capture;
    // The capture turns on hierarchical logging, under which the library ignores the per-level
    // Enabled switch; the daemon never uses it, so switch it off to see the daemon's behaviour.
    el::Loggers::removeFlag(el::LoggingFlag::HierarchicalLogging);
    el::Logger* logger = el::Loggers::getLogger("default");
    logger->configurations()->set(el::Level::Trace, el::ConfigurationType::Enabled, "false");
    logger->reconfigure();

    auto clock = std::make_shared<FakeSystemTime>();
    {
        ScopeTimeLogger timer("ZeroConfHandler::_BrowseLoop", 1, clock);
        clock->Advance(5s);
    }
    EXPECT_THAT(capture.Lines(), testing::IsEmpty());

    logger->configurations()->set(el::Level::Trace, el::ConfigurationType::Enabled, "true");
    logger->reconfigure();
    el::Loggers::addFlag(el::LoggingFlag::HierarchicalLogging);
}

TEST(ScopeTimeLoggerTest, MeasuresWithTheSteadyClockWhenGivenNoClock) {
    LogCapture capture;
    { ScopeTimeLogger timer("CheckGlobalSettings", 0); }
    const auto messages = capture.Messages("TRACE");
    ASSERT_EQ(messages.size(), 1u);
    const std::string prefix = "Scope \"CheckGlobalSettings\" finished. Duration:";
    const std::string suffix = " ms.";
    ASSERT_GT(messages[0].size(), prefix.size() + suffix.size()) << messages[0];
    EXPECT_EQ(messages[0].substr(0, prefix.size()), prefix);
    EXPECT_EQ(messages[0].substr(messages[0].size() - suffix.size()), suffix);
    const std::string number = messages[0].substr(prefix.size(), messages[0].size() - prefix.size() - suffix.size());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << messages[0];
}

TEST(FakeSystemTimeTest, MovesOnlyWhenTold) {
    FakeSystemTime clock;
    const auto start = clock.Now();
    EXPECT_EQ(clock.Now(), start);
    clock.Advance(65s);
    EXPECT_EQ(clock.Now() - start, 65s);
    clock.SetNow(start + 1ms);
    EXPECT_EQ(clock.Now() - start, 1ms);
}

}  // namespace
}  // namespace qel::base
