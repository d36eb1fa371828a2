// Writes a state kept in memory to storage at a bounded pace, whatever the number of changes: a
// change is written at once when the last write is `spacing` or more ago, otherwise when `spacing`
// has passed since that last write, and then always the latest state (the owner's write function
// runs only when a write is due, and writes what the state is then). One timer runs, and only while a change waits: nothing costs a
// processor while nothing changes. A failed write is logged (at most one line per 10 s, counting
// the others) and tried again `spacing` later with the state of then. Flush writes a waiting change
// at once (a clean stop). Loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/isystem_time.h"
#include "base/log_throttle.h"

namespace qel::base {

namespace uv {
class Loop;
}  // namespace uv

class CoalescedWriter {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds kDefaultSpacing{5};

    // The one timer: Arm replaces what was armed before; Disarm cancels it.
    class ITimer {
    public:
        virtual ~ITimer() = default;
        virtual void Arm(Clock::duration delay, std::function<void()> fire) = 0;
        virtual void Disarm() = 0;
    };

    // A timer on `loop` (the default loop when null).
    static std::unique_ptr<ITimer> LoopTimer(std::shared_ptr<uv::Loop> loop = nullptr);

    struct Options {
        // Names what is written in the log lines ("settings file /var/lib/...").
        std::string what;
        Clock::duration spacing = kDefaultSpacing;
        // The steady clock when null.
        std::shared_ptr<const ISystemTime> clock;
        // A timer on the default loop when null.
        std::unique_ptr<ITimer> timer;
    };

    // `write` stores the latest state; true when stored (or when nothing needed storing).
    CoalescedWriter(std::function<bool()> write, Options options);
    // Disarms the timer; a waiting change is not written (Flush before, to keep it).
    ~CoalescedWriter();
    CoalescedWriter(const CoalescedWriter&) = delete;
    CoalescedWriter& operator=(const CoalescedWriter&) = delete;

    // The state changed.
    void Changed();
    // Writes a waiting change now, whenever the last write was. True when nothing waits afterwards.
    bool Flush();

    bool Pending() const { return _pending; }
    uint64_t Writes() const { return _writes; }
    uint64_t Failures() const { return _failures; }

private:
    Clock::time_point _Now() const;
    bool _Write(Clock::time_point now);
    void _ArmFor(Clock::time_point due, Clock::time_point now);
    void _OnTimer();

    std::function<bool()> _write;
    const std::string _what;
    const Clock::duration _spacing;
    std::shared_ptr<const ISystemTime> _clock;
    std::unique_ptr<ITimer> _timer;
    std::optional<Clock::time_point> _lastWrite;  // of the last attempt, stored or not
    bool _pending = false;
    bool _armed = false;
    uint64_t _writes = 0;
    uint64_t _failures = 0;
    LogThrottle _failureLines{std::chrono::seconds{10}};
};

}  // namespace qel::base
