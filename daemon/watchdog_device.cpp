/*
 * Wraps the watchdog's ioctls and the `times` call in plain functions, turning the outcome of each
 * device call into 0 or an errno value.
 */
#include "daemon/watchdog_device.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace qel::daemon {
namespace {

// Callers clear errno first, so a value left by an earlier call is not reported. A non-zero return
// that sets no errno becomes EIO, so a failure never looks like success.
int ResultOf(int returned) { return returned == 0 ? 0 : (errno != 0 ? errno : EIO); }

}  // namespace

int LinuxWatchDogDevice::Open(const std::string& path) {
    _descriptor = open(path.c_str(), O_RDWR | O_CLOEXEC);
    return _descriptor >= 0 ? 0 : errno;
}

int LinuxWatchDogDevice::SetTimeout(int seconds) {
    errno = 0;
    return ResultOf(ioctl(_descriptor, WDIOC_SETTIMEOUT, &seconds));
}

int LinuxWatchDogDevice::GetBootStatus(int& status) {
    errno = 0;
    return ResultOf(ioctl(_descriptor, WDIOC_GETBOOTSTATUS, &status));
}

int LinuxWatchDogDevice::KeepAlive() {
    errno = 0;
    return ResultOf(ioctl(_descriptor, WDIOC_KEEPALIVE, 0));
}

ProcessTimes SampleProcessTimes() {
    struct tms buffer {};
    ProcessTimes sample;
    sample.now = times(&buffer);
    sample.system = buffer.tms_stime;
    sample.user = buffer.tms_utime;
    return sample;
}

}  // namespace qel::daemon
