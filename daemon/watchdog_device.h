// The Linux watchdog device and the process's CPU times, behind small interfaces so that the
// watchdog feeder can be exercised with fakes.
#pragma once

#include <sys/times.h>

#include <string>

namespace qel::daemon {

// Each operation returns 0 on success or the errno value of the failure.
class IWatchDogDevice {
public:
    virtual ~IWatchDogDevice() = default;

    virtual int Open(const std::string& path) = 0;
    virtual int SetTimeout(int seconds) = 0;        // WDIOC_SETTIMEOUT
    virtual int GetBootStatus(int& status) = 0;     // WDIOC_GETBOOTSTATUS
    virtual int KeepAlive() = 0;                    // WDIOC_KEEPALIVE
};

// The character device and its ioctls. The device stays open for the life of the object and is
// never closed with the magic character, so the watchdog keeps running after the process ends.
class LinuxWatchDogDevice : public IWatchDogDevice {
public:
    int Open(const std::string& path) override;
    int SetTimeout(int seconds) override;
    int GetBootStatus(int& status) override;
    int KeepAlive() override;

private:
    int _descriptor = -1;
};

// One sample of `times`: elapsed clock ticks and the process's system and user CPU ticks.
struct ProcessTimes {
    clock_t now = 0;
    clock_t system = 0;
    clock_t user = 0;
};

ProcessTimes SampleProcessTimes();

}  // namespace qel::daemon
