// Log lines of events that a peer can repeat at will (connections closed, transfers dropped): the
// first is written at once, then at most one per period, each counting the events it stands for,
// so that a flood neither fills the log nor hides how much happened.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

namespace qel::base {

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration period) : _period(period) {}

    // Counts one event at `now`. Returns 0 when its line is held back; otherwise the number of events
    // the line written now stands for: this one and those held back since the line before.
    size_t Add(Clock::time_point now = Clock::now()) {
        ++_held;
        if (_logged && now - *_logged < _period) {
            return 0;
        }
        _logged = now;
        return std::exchange(_held, 0);
    }

private:
    Clock::duration _period;
    std::optional<Clock::time_point> _logged;
    size_t _held = 0;
};

}  // namespace qel::base
