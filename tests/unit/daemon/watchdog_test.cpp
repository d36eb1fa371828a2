// The watchdog feeder: device set-up and boot report, the CPU-load gate on keep-alives, the age
// warnings in both loggers, and the keep-alive time stamp file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/uv/loop.h"
#include "daemon/watchdog.h"
#include "support/fake_system_time.h"
#include "support/log_capture.h"
#include "support/loop_runner.h"
#include "support/temp_directory.h"

namespace qel::test {
namespace {

using daemon::ProcessTimes;
using daemon::WatchDog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stands in for the watchdog hardware. The error fields are set by a test and returned as they
// are, with 0 meaning success; the other fields record what the feeder asked for, so a test can
// script a failure and then check the calls.
class FakeWatchDogDevice : public daemon::IWatchDogDevice {
public:
    int openError = 0;
    int timeoutError = 0;
    int bootStatusError = 0;
    int bootStatus = 0;
    int keepAliveError = 0;

    std::string openedPath;
    std::vector<int> timeouts;
    int keepAlives = 0;

    int Open(const std::string& path) override {
        openedPath = path;
        return openError;
    }
    int SetTimeout(int seconds) override {
        timeouts.push_back(seconds);
        return timeoutError;
    }
    int GetBootStatus(int& status) override {
        // On an error the caller's status is left untouched, so a feeder that ignored the return
        // value would work with whatever it had put there itself.
        if (bootStatusError == 0) {
            status = bootStatus;
        }
        return bootStatusError;
    }
    int KeepAlive() override {
        // Counts successful keep-alives only. A failed attempt shows up in the log, not in this
        // number.
        if (keepAliveError == 0) {
            ++keepAlives;
        }
        return keepAliveError;
    }
};

// Builds a feeder whose device, process times, clock and loop are all under the test's control.
// The fixture keeps its own handles to these parts, so a test can change them after the feeder
// exists; values held in _platform itself, such as the intervals, are set before Make().
class WatchDogTest : public ::testing::Test {
protected:
    WatchDogTest() {
        _platform.device = _device;
        // Reads _times at the moment of the call, so changes made by Tick() reach a feeder that is
        // already running. It captures the fixture, which therefore has to outlive every feeder;
        // the tests keep theirs in locals.
        _platform.processTimes = [this] {
            ++_samples;
            return _times;
        };
        _platform.clock = _clock;
        _platform.loop = _loop;
        _platform.timestampFile = _dir.File("watchdog_timestamp");
        _platform.firstFeed = std::chrono::hours(1);  // the tests run the ticks themselves
        _platform.feedInterval = std::chrono::hours(1);
    }
    // Closes the loop's handles while the fixture's members still exist, since this body runs
    // before any of them is destroyed.
    ~WatchDogTest() override { _loop->CloseAll(); }

    // The arguments are the highest CPU load in percent that still feeds, the device time-out in
    // seconds and the age in seconds from which a missing keep-alive is warned about.
    std::unique_ptr<WatchDog> Make() { return std::make_unique<WatchDog>(95.0, 60, 40, _platform); }

    // One tick after `elapsed` clock ticks in which the process used `used` ticks, and 10 s.
    void Tick(WatchDog& watchDog, clock_t used, clock_t elapsed = 1000) {
        // Load and age come from separate sources. The load is used * 100 / elapsed from the
        // process times, so 990 of 1000 ticks gives 99 percent, while the age follows the fake
        // clock, which moves 10 s per call whatever elapsed is.
        _times.now += elapsed;
        _times.user += used;
        _clock->Advance(std::chrono::seconds(10));
        watchDog._WatchDogTimerEvent();
    }

    LogCapture _log;
    TempDirectory _dir;
    std::shared_ptr<FakeWatchDogDevice> _device = std::make_shared<FakeWatchDogDevice>();
    std::shared_ptr<FakeSystemTime> _clock = std::make_shared<FakeSystemTime>();
    std::shared_ptr<base::uv::Loop> _loop = base::uv::Loop::Create();
    // The starting values are well above zero, which leaves room for a test to turn the system
    // time back by 100.
    ProcessTimes _times{100000, 500, 700};
    int _samples = 0;
    WatchDog::Platform _platform;
};

TEST_F(WatchDogTest, InitOpensTheDeviceSetsTheTimeOutAndReportsThePowerOnBoot) {
    auto watchDog = Make();
    watchDog->Init();

    EXPECT_EQ(_device->openedPath, "/dev/watchdog");
    EXPECT_THAT(_device->timeouts, ElementsAre(60));
    EXPECT_THAT(_log.Messages("INFO"), ElementsAre("WATCHDOG: Last boot was caused by: Power-On-Reset"));
    EXPECT_THAT(_log.Messages("ERROR"), IsEmpty());
    // Init takes one sample of the process times as the baseline, so the first tick already has a
    // difference to measure.
    EXPECT_EQ(_samples, 1);
}

TEST_F(WatchDogTest, BootStatusDecidesTheReport) {
    struct Case {
        int error;
        int status;
        std::vector<std::string> info;
        std::vector<std::string> errors;
        size_t critical;
    };
    // Status 1 and 0x20 both count as a watchdog boot and also reach the critical logger. In the
    // last row the status read fails, so the 1 is never handed over and no boot cause may be
    // reported.
    const Case cases[] = {
        {0, 0, {"WATCHDOG: Last boot was caused by: Power-On-Reset"}, {}, 0},
        {0, 1, {"WATCHDOG: Last boot was caused by: WatchDog"}, {"WATCHDOG: Last boot was caused by watchdog."}, 1},
        {0, 0x20, {"WATCHDOG: Last boot was caused by: WatchDog"}, {"WATCHDOG: Last boot was caused by watchdog."}, 1},
        {ENOTTY, 1, {}, {"Error: Unable to read WatchDog status."}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        _log.Clear();
        _device->bootStatusError = c.error;
        _device->bootStatus = c.status;
        // The temporary feeder is destroyed at the end of this statement, so each row starts with
        // a fresh one.
        Make()->Init();
        EXPECT_EQ(_log.Messages("INFO"), c.info);
        EXPECT_EQ(_log.Messages("ERROR"), c.errors);
        size_t critical = 0;
        for (const LogLine& line : _log.Lines()) {
            critical += line.logger == "critical" ? 1 : 0;
        }
        EXPECT_EQ(critical, c.critical);
    }
}

TEST_F(WatchDogTest, MissingDeviceIsLoggedAtEveryAttemptAndTheDaemonRunsOn) {
    _device->openError = ENOENT;
    _device->timeoutError = EBADF;
    _device->bootStatusError = EBADF;
    _device->keepAliveError = EBADF;
    auto watchDog = Make();
    watchDog->Init();
    Tick(*watchDog, 10);
    Tick(*watchDog, 10);

    // The list is exact and in order: three errors from Init, which goes on after the failed open,
    // then one for each tick. The time stamp file must stay absent because no keep-alive
    // succeeded.
    EXPECT_THAT(_log.Messages("ERROR"),
                ElementsAre("Error opening /dev/watchdog: No such file or directory",
                            "Error setting timeout for /dev/watchdog.", "Error: Unable to read WatchDog status.",
                            "Error writing KEEPALIVE to WatchDog: Bad file descriptor",
                            "Error writing KEEPALIVE to WatchDog: Bad file descriptor"));
    EXPECT_FALSE(TempDirectory::Exists(_platform.timestampFile));
}

TEST_F(WatchDogTest, KeepAliveOnlyWhileTheLoadIsAtMostTheThreshold) {
    struct Case {
        const char* what;
        clock_t used;
        clock_t elapsed;
        bool fed;
        const char* trace;
    };
    // The threshold itself still feeds: 95 of 100 ticks is 95 percent, while 95000001 of 100000000
    // is 95.000001 and is refused. Load is summed over threads, so it can pass 100. With no
    // elapsed time there is nothing to divide by; the load is then reported as -1, which means
    // unknown and feeds.
    const Case cases[] = {
        {"idle", 0, 1000, true, "WATCHDOG: CPU usage of current process: 0.000000"},
        {"half", 500, 1000, true, "WATCHDOG: CPU usage of current process: 50.000000"},
        {"exactly the threshold", 95, 100, true, "WATCHDOG: CPU usage of current process: 95.000000"},
        {"just above", 95000001, 100000000, false, "WATCHDOG: CPU usage of current process: 95.000001"},
        {"two threads busy", 2000, 1000, false, "WATCHDOG: CPU usage of current process: 200.000000"},
        {"no time passed", 10, 0, true, "WATCHDOG: CPU usage of current process: -1.000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto watchDog = Make();
        watchDog->Init();
        _log.Clear();
        // The device is shared by all rows, so its count keeps growing and only the difference
        // belongs to this row.
        const int before = _device->keepAlives;

        Tick(*watchDog, c.used, c.elapsed);

        EXPECT_EQ(_device->keepAlives - before, c.fed ? 1 : 0);
        EXPECT_TRUE(_log.Contains(c.trace, "TRACE"));
        EXPECT_EQ(_log.Contains("Wrote KEEPALIVE to WatchDog.", "TRACE"), c.fed);
        EXPECT_EQ(_log.Contains("WATCHDOG: CPU usage of current process is over threshold. Not writing KEEPALIVE to "
                                "watchdog.",
                                "ERROR"),
                  !c.fed);
    }
}

TEST_F(WatchDogTest, CpuTimeGoingBackwardsCountsAsUnknownAndFeeds) {
    auto watchDog = Make();
    watchDog->Init();
    // User time rises by 5000 and system time falls by 100, so their sum still grows by 4900. The
    // result must be unknown all the same, which means a fall in one part is enough and a check of
    // the sum would miss it.
    _times.system -= 100;
    Tick(*watchDog, 5000);  // would be far above the threshold
    EXPECT_EQ(_device->keepAlives, 1);
    EXPECT_TRUE(_log.Contains("WATCHDOG: CPU usage of current process: -1.000000", "TRACE"));
    // The next sample measures from the stored one.
    Tick(*watchDog, 990);
    // The odd sample became the new baseline, so this tick measures 990 of 1000 and is refused.
    // Against the older baseline the system time would still look reduced, the load would be
    // unknown again and the count would reach 2.
    EXPECT_EQ(_device->keepAlives, 1);
}

TEST_F(WatchDogTest, AgeWarningFromTheFourthBusyTickInBothLoggers) {
    auto watchDog = Make();
    watchDog->Init();
    Tick(*watchDog, 10);
    ASSERT_EQ(_device->keepAlives, 1);
    _log.Clear();

    // These ticks come 10, 20 and 30 s after the keep-alive, all below the limit of 40. The next
    // one lands exactly on 40 and must warn, so the limit is inclusive.
    for (int i = 0; i < 3; ++i) {
        Tick(*watchDog, 990);
    }
    EXPECT_EQ(_log.Count("is over threshold", "ERROR"), 3u);
    EXPECT_EQ(_log.Count("seconds since last watchdog KEEPALIVE was written."), 0u);

    Tick(*watchDog, 990);
    Tick(*watchDog, 990);
    std::vector<std::string> warnings;
    for (const LogLine& line : _log.Lines()) {
        if (line.message.find("since last watchdog KEEPALIVE") != std::string::npos) {
            warnings.push_back(line.logger + ": " + line.message);
        }
    }
    EXPECT_THAT(warnings, ElementsAre("default: WATCHDOG: 40 seconds since last watchdog KEEPALIVE was written.",
                                      "critical: WATCHDOG: 40 seconds since last watchdog KEEPALIVE was written.",
                                      "default: WATCHDOG: 50 seconds since last watchdog KEEPALIVE was written.",
                                      "critical: WATCHDOG: 50 seconds since last watchdog KEEPALIVE was written."));
    EXPECT_EQ(_device->keepAlives, 1);

    // Once the load drops the feeding resumes and the age starts again.
    Tick(*watchDog, 10);
    EXPECT_EQ(_device->keepAlives, 2);
    _log.Clear();
    // Only 10 s have passed since the new keep-alive. Had the age not been reset, it would be 70 s
    // and would warn.
    Tick(*watchDog, 990);
    EXPECT_EQ(_log.Count("seconds since last watchdog KEEPALIVE"), 0u);
}

TEST_F(WatchDogTest, FailedKeepAlivesDoNotHideTheAgeOfTheLastGoodOne) {
    auto watchDog = Make();
    watchDog->Init();
    Tick(*watchDog, 10);
    _device->keepAliveError = EIO;
    // These two keep-alives fail 10 and 20 s after the good one, and the busy ticks follow at 30
    // and 40 s. If a failed write counted as a keep-alive, the age at the end would be 20 s and no
    // warning would appear.
    Tick(*watchDog, 10);
    Tick(*watchDog, 10);
    _log.Clear();
    Tick(*watchDog, 990);
    Tick(*watchDog, 990);
    EXPECT_TRUE(_log.Contains("WATCHDOG: 40 seconds since last watchdog KEEPALIVE was written.", "ERROR"));
}

TEST_F(WatchDogTest, TimeStampFileHoldsTheSteadySecondsOfTheLastKeepAlive) {
    auto watchDog = Make();
    watchDog->Init();
    _clock->SetNow(std::chrono::steady_clock::time_point(std::chrono::milliseconds(1234567)));
    Tick(*watchDog, 10);  // the tick adds 10 s
    // 1234.567 s plus 10 s is 1244.567 s, and the fraction is cut off, not rounded up to 1245.
    EXPECT_EQ(TempDirectory::Read(_platform.timestampFile), std::optional<std::string>("1244"));

    // A longer number is replaced by a shorter one without leftovers.
    TempDirectory::Write(_platform.timestampFile, "99999999999");
    Tick(*watchDog, 10);
    // Writing four digits over the eleven without truncating the file would leave 12549999999.
    EXPECT_EQ(TempDirectory::Read(_platform.timestampFile), std::optional<std::string>("1254"));
}

TEST_F(WatchDogTest, TimeStampFileIsNotWrittenThroughALinkPlantedUnderItsName) {
    const std::string victim = _dir.File("victim");
    TempDirectory::Write(victim, "precious");
    // The link takes the name before the feeder exists, so the write meets it on the first tick
    // and must fail instead of following it to the other file.
    ASSERT_EQ(symlink(victim.c_str(), _platform.timestampFile.c_str()), 0);
    auto watchDog = Make();
    watchDog->Init();

    Tick(*watchDog, 10);

    EXPECT_EQ(_device->keepAlives, 1);  // the keep-alive itself is not affected
    EXPECT_EQ(TempDirectory::Read(victim), std::optional<std::string>("precious"));
    EXPECT_EQ(_log.Count("Error writing to watchdog timestamp file: ", "ERROR"), 1u);
}

TEST_F(WatchDogTest, TimerFeedsFromTheLoopAfterInit) {
    _platform.firstFeed = std::chrono::milliseconds(1);
    _platform.feedInterval = std::chrono::milliseconds(1);
    auto watchDog = Make();
    watchDog->Init();
    EXPECT_EQ(_device->keepAlives, 0);
    // Two feeds need both the first delay and the repeat interval to work. The process times stand
    // still here, so after the baseline the load is unknown, which lets each tick feed.
    EXPECT_TRUE(RunUntil(*_loop, [&] { return _device->keepAlives >= 2; }));
    watchDog.reset();  // stops the timer with the feeder
    const int fed = _device->keepAlives;
    _loop->RunNoWait();
    EXPECT_EQ(_device->keepAlives, fed);
}

}  // namespace
}  // namespace qel::test
