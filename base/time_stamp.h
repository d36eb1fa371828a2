// A shared record of one steady-clock time point. A bus message may carry a weak reference to
// one, into which the link layer writes the time the message left its send queue.
#pragma once

#include <chrono>

namespace qel::base {

class TimeStamp {
public:
    using Clock = std::chrono::steady_clock;

    TimeStamp() = default;
    explicit TimeStamp(Clock::time_point timePoint) : _timePoint(timePoint) {}

    Clock::time_point Get() const { return _timePoint; }
    void Set(Clock::time_point timePoint) { _timePoint = timePoint; }

private:
    Clock::time_point _timePoint{};
};

}  // namespace qel::base
