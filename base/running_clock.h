// The time the daemon ran, for a periodic check that judges a peer's silence by stamps of the
// input it handled (a heartbeat, an acknowledgement, a call).
//
// When the daemon does not run for a while (the process stopped, the machine or the loop held
// up), the check's timer runs late, and it may well run before the input that waited meanwhile
// in the sockets and queues is handled: on the plain clock every peer would then look silent for
// as long as the daemon stood still. The checks that own the clock call Observe() each time they
// run, at least once a period; an observation more than two periods after the one before counts
// the time beyond one period as missed, and Now() leaves all missed time out. The stamps and the
// judgements read the same RunningClock, so a peer is judged by the time in which the daemon could
// have heard it.
//
// Observe() is called on the owners' thread (the loop); Now() may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "base/isystem_time.h"

namespace qel::base {

class RunningClock : public ISystemTime {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    // `clock` is the plain clock (the steady clock when null); `period` is how often the owning
    // check runs.
    RunningClock(std::shared_ptr<ISystemTime> clock, Duration period);

    TimePoint Now() const override;

    // The plain clock, for what must never run backwards (rates, queue ages): after a stall,
    // readings taken before the first late check are ahead of those taken after it.
    const std::shared_ptr<ISystemTime>& Plain() const { return _clock; }

    // Called by an owning check each time it runs, before it reads Now().
    void Observe();

    // All time left out so far.
    Duration Missed() const;

private:
    std::shared_ptr<ISystemTime> _clock;
    Duration _period;
    std::optional<TimePoint> _lastRun;  // on the plain clock
    std::atomic<Duration::rep> _missed{0};
};

}  // namespace qel::base
