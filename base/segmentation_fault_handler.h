// SIGSEGV of the daemons. A SIGSEGV that another process sends (kill -SEGV) asks for the orderly
// shutdown, which runs on the loop thread with a time-out; a real segmentation fault cannot be
// survived: the handler writes what it knows with async-signal-safe calls and ends the process.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/uv/loop.h"
#include "base/uv/poll.h"

namespace qel::base {

class SegmentationFaultHandler {
public:
    // Installs the process's SIGSEGV action (on an alternate stack unless the thread has one). A
    // sent SIGSEGV reaches `onSentSignal` on the loop thread, through a pipe the loop watches.
    // Null (logged) when the pipe or the action cannot be set up. One handler at a time.
    static std::unique_ptr<SegmentationFaultHandler> Install(std::shared_ptr<base::uv::Loop> loop,
                                                             std::function<void()> onSentSignal);
    // Restores the previous action.
    ~SegmentationFaultHandler();
    SegmentationFaultHandler(const SegmentationFaultHandler&) = delete;
    SegmentationFaultHandler& operator=(const SegmentationFaultHandler&) = delete;

    // A file that also gets the crash report of a real fault (appended); empty: standard error only.
    void SetCrashLogFile(const std::string& path);

private:
    SegmentationFaultHandler() = default;
    void _OnReadable();

    std::shared_ptr<base::uv::Poll> _poll;
    std::function<void()> _onSentSignal;
    int _readFd = -1;
};

// The orderly shutdown after a sent SIGSEGV: logs the crash and a stack trace, starts the time-out
// and calls `stop`. When `stop` has not returned after `timeout`, the process ends with status 1.
void ShutDownAfterSegmentationFault(const std::function<void()>& stop,
                                    std::chrono::milliseconds timeout = std::chrono::seconds{2});

// Starts a detached thread that, after `timeout`, ends the process with _exit(1) (the logs flushed
// first) unless `completed` has been set by then.
void StartShutdownTimeout(std::shared_ptr<std::atomic<bool>> completed, std::chrono::milliseconds timeout);

}  // namespace qel::base
