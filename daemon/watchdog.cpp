/*
 * Feeds the watchdog device from a loop timer and withholds the feed while the process uses too
 * much CPU. Init configures the device, takes the first CPU sample and starts the timer. Each
 * timer event measures the load since the previous sample; unless it is above the threshold, a
 * keep-alive is written and its time is kept in memory and in the timestamp file. Skipped or
 * failed feeds leave that time alone, so its age shows how long the device has gone without one.
 */
#include "daemon/watchdog.h"

#include <easylogging++.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <utility>

#include "base/uv/loop.h"
#include "base/uv/timer.h"

namespace qel::daemon {

WatchDog::WatchDog(double cpuThreshold, int watchdogTimeout, int keepaliveAgeWarning)
    : WatchDog(cpuThreshold, watchdogTimeout, keepaliveAgeWarning, Platform{}) {}

WatchDog::WatchDog(double cpuThreshold, int watchdogTimeout, int keepaliveAgeWarning, Platform platform)
    : _platform(std::move(platform)),
      _cpuThreshold(cpuThreshold),
      _watchdogTimeout(watchdogTimeout),
      _keepaliveAgeWarning(keepaliveAgeWarning) {
    // Empty members are filled in once here, so the other methods use them unchecked. The clock is
    // the exception: it may stay empty, and _Now falls back to the steady clock.
    if (!_platform.device) {
        _platform.device = std::make_shared<LinuxWatchDogDevice>();
    }
    if (!_platform.processTimes) {
        _platform.processTimes = &SampleProcessTimes;
    }
    if (!_platform.loop) {
        _platform.loop = base::uv::Loop::GetDefault();
    }
}

WatchDog::~WatchDog() {
    // The timer's callback captures this, so the handle has to be closed before the object goes
    // away. There is no timer when Init was not called or could not create one.
    if (_timer) {
        _timer->Close();
    }
}

std::chrono::steady_clock::time_point WatchDog::_Now() const {
    return _platform.clock ? _platform.clock->Now() : std::chrono::steady_clock::now();
}

void WatchDog::Init() {
    IWatchDogDevice& device = *_platform.device;
    const std::string& path = _platform.devicePath;
    if (const int error = device.Open(path); error != 0) {
        LOG(ERROR) << "Error opening " << path << ": " << std::strerror(error);
    }
    if (device.SetTimeout(_watchdogTimeout) != 0) {
        LOG(ERROR) << "Error setting timeout for " << path << ".";
    }
    // Without this start value the age in the timer event would count from the clock's epoch
    // instead of from Init.
    _lastKeepAlive = _Now();

    int bootStatus = 0;
    if (device.GetBootStatus(bootStatus) != 0) {
        LOG(ERROR) << "Error: Unable to read WatchDog status.";
    } else {
        LOG(INFO) << "WATCHDOG: Last boot was caused by: " << (bootStatus != 0 ? "WatchDog" : "Power-On-Reset");
        if (bootStatus != 0) {
            CLOG(ERROR, "critical") << "WATCHDOG: Last boot was caused by watchdog.";
        }
    }

    // The baseline for the first timer event, which needs an earlier sample to form a difference.
    const ProcessTimes sample = _platform.processTimes();
    _lastSampleTicks = sample.now;
    _lastSystemTicks = sample.system;
    _lastUserTicks = sample.user;

    _timer = _platform.loop->Resource<base::uv::Timer>();
    if (!_timer) {
        LOG(ERROR) << "WATCHDOG: cannot create the keep-alive timer.";
        return;
    }
    _timer->OnTimer([this] { _WatchDogTimerEvent(); });
    _timer->Start(_platform.firstFeed, _platform.feedInterval);
}

double WatchDog::_GetCpuUsage() {
    const ProcessTimes sample = _platform.processTimes();
    double load = -1;
    // No elapsed ticks would mean a division by zero, and a counter that ran backwards a
    // meaningless load. Both give -1, which is below a threshold such as 95, so the watchdog is
    // still fed. Example: 300 CPU ticks used over 1000 elapsed ticks give 30 percent. Several busy
    // threads can push the value above 100.
    if (sample.now > _lastSampleTicks && sample.system >= _lastSystemTicks && sample.user >= _lastUserTicks) {
        const auto used = (sample.system + sample.user) - (_lastSystemTicks + _lastUserTicks);
        const auto elapsed = sample.now - _lastSampleTicks;
        load = static_cast<double>(used) / static_cast<double>(elapsed) * 100;
    }
    _lastSampleTicks = sample.now;
    _lastSystemTicks = sample.system;
    _lastUserTicks = sample.user;
    return load;
}

void WatchDog::_WatchDogTimerEvent() {
    const double load = _GetCpuUsage();
    LOG(TRACE) << "WATCHDOG: CPU usage of current process: " << std::fixed << std::setprecision(6) << load;

    if (load > _cpuThreshold) {
        LOG(ERROR) << "WATCHDOG: CPU usage of current process is over threshold. Not writing KEEPALIVE to watchdog.";
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(_Now() - _lastKeepAlive).count();
        // With a feed due every 10 seconds and a limit of 40, the critical log is reached at about
        // the fourth feed skipped in a row.
        if (age >= _keepaliveAgeWarning) {
            std::ostringstream line;
            line << "WATCHDOG: " << age << " seconds since last watchdog KEEPALIVE was written.";
            LOG(ERROR) << line.str();
            CLOG(ERROR, "critical") << line.str();
        }
        return;
    }

    if (const int error = _platform.device->KeepAlive(); error != 0) {
        // The age keeps counting from the last keep-alive that reached the device.
        LOG(ERROR) << "Error writing KEEPALIVE to WatchDog: " << std::strerror(error);
        return;
    }
    LOG(TRACE) << "Wrote KEEPALIVE to WatchDog.";
    _lastKeepAlive = _Now();
    _WriteTimestamp();
}

void WatchDog::_WriteTimestamp() {
    // Whole seconds since the epoch of the steady clock, not wall-clock time, so the number
    // compares only with readings of that same clock.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(_lastKeepAlive.time_since_epoch()).count();
    const std::string text = std::to_string(seconds);
    // The file lives in a directory everyone can write: a link planted under its name is not followed.
    const int fd = open(_platform.timestampFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG(ERROR) << "Error writing to watchdog timestamp file: " << std::strerror(errno);
        return;
    }
    const ssize_t written = write(fd, text.data(), text.size());
    // Saved before close, which may overwrite errno.
    const int writeError = errno;
    close(fd);
    if (written != static_cast<ssize_t>(text.size())) {
        LOG(ERROR) << "Error writing to watchdog timestamp file: "
                   << (written < 0 ? std::strerror(writeError) : "short write");
    }
}

}  // namespace qel::daemon
