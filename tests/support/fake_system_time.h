// A clock for tests: Now() returns whatever the test set, and only moves when the test moves it.
// Safe to read from other threads while the test sets it.
#pragma once

#include "base/isystem_time.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qel::test {

class FakeSystemTime : public qel::base::ISystemTime {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Starts an hour after the clock's epoch, so that subtracting ordinary ages never goes below it.
    explicit FakeSystemTime(TimePoint start = TimePoint(std::chrono::hours(1)))
        : _nowNs(_ToNs(start)) {}

    TimePoint Now() const override {
        return TimePoint(std::chrono::nanoseconds(_nowNs.load()));
    }

    void SetNow(TimePoint now) { _nowNs.store(_ToNs(now)); }

    template <typename Rep, typename Period>
    void Advance(std::chrono::duration<Rep, Period> step) {
        _nowNs.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(step).count());
    }

private:
    static int64_t _ToNs(TimePoint t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }

    std::atomic<int64_t> _nowNs;
};

}  // namespace qel::test
