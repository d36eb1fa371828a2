// Feeds the hardware watchdog from the loop while the daemon's own CPU load allows: a daemon
// that stops running its loop, or keeps the CPU busy for longer than the watchdog's time-out,
// lets the watchdog reset the unit. Every keep-alive is recorded in "/tmp/watchdog_timestamp".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/isystem_time.h"
#include "daemon/watchdog_device.h"

namespace qel::base::uv {
class Loop;
class Timer;
}  // namespace qel::base::uv

namespace qel::daemon {

class WatchDog {
public:
    // Where the feeder meets the system; every member left empty takes the real thing.
    struct Platform {
        std::shared_ptr<IWatchDogDevice> device;           // LinuxWatchDogDevice
        std::function<ProcessTimes()> processTimes;        // SampleProcessTimes (`times`)
        std::shared_ptr<const base::ISystemTime> clock;    // the steady clock
        std::shared_ptr<base::uv::Loop> loop;              // the default loop
        std::string devicePath = "/dev/watchdog";
        std::string timestampFile = "/tmp/watchdog_timestamp";
        std::chrono::milliseconds firstFeed{1000};
        std::chrono::milliseconds feedInterval{10000};
    };

    WatchDog(double cpuThreshold, int watchdogTimeout, int keepaliveAgeWarning);
    WatchDog(double cpuThreshold, int watchdogTimeout, int keepaliveAgeWarning, Platform platform);
    ~WatchDog();

    WatchDog(const WatchDog&) = delete;
    WatchDog& operator=(const WatchDog&) = delete;

    // Opens and configures the device, reports why the unit last booted and starts feeding.
    void Init();
    // The timer's handler: feeds the watchdog unless the CPU load is above the threshold.
    void _WatchDogTimerEvent();

private:
    // The CPU load since the previous sample in percent, or -1 when it cannot be computed.
    double _GetCpuUsage();
    void _WriteTimestamp();
    std::chrono::steady_clock::time_point _Now() const;

    Platform _platform;
    std::shared_ptr<base::uv::Timer> _timer;
    clock_t _lastSampleTicks = 0;
    clock_t _lastSystemTicks = 0;
    clock_t _lastUserTicks = 0;
    std::chrono::steady_clock::time_point _lastKeepAlive;
    double _cpuThreshold;
    int _watchdogTimeout;
    int _keepaliveAgeWarning;
};

}  // namespace qel::daemon
