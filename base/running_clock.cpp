/*
 * Subtracts from a plain clock the stalls that Observe finds between its own calls.
 */
#include "base/running_clock.h"

#include <utility>

#include "base/system_time_provider.h"

namespace qel::base {

RunningClock::RunningClock(std::shared_ptr<ISystemTime> clock, Duration period)
    : _clock(clock ? std::move(clock) : std::make_shared<SystemTimeProvider>()), _period(period) {}

RunningClock::TimePoint RunningClock::Now() const {
    return _clock->Now() - Missed();
}

void RunningClock::Observe() {
    const TimePoint now = _clock->Now();
    // With a period of 1 s, a gap of 10 s adds 9 s, while exactly 2 s adds nothing.
    if (_lastRun && now - *_lastRun > 2 * _period) {
        _missed.fetch_add((now - *_lastRun - _period).count());
    }
    _lastRun = now;
}

RunningClock::Duration RunningClock::Missed() const {
    return Duration(_missed.load());
}

}  // namespace qel::base
