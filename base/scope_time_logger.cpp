/*
 * Times a scope with a steady clock: the constructor stores the start, the destructor takes the
 * difference and logs it if it is long enough.
 */
#include "base/scope_time_logger.h"

#include <easylogging++.h>

#include <cstdint>
#include <utility>

namespace qel::base {

ScopeTimeLogger::ScopeTimeLogger(std::string name, int minimumDurationMs, std::shared_ptr<const ISystemTime> clock)
    : _name(std::move(name)), _clock(std::move(clock)), _minimumDurationMs(minimumDurationMs) {
    // Read in the body, once _clock is set, because _Now() picks its source by it.
    _start = _Now();
}

ScopeTimeLogger::~ScopeTimeLogger() {
    try {
        const auto elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(_Now() - _start).count();
        // Integer division drops the fraction: 1,999,999 ns counts as 1 ms and 999,999 ns as 0.
        const int64_t elapsedMs = static_cast<int64_t>(elapsedNs / 1000000);
        if (elapsedMs >= _minimumDurationMs) {
            LOG(TRACE) << "Scope \"" << _name << "\" finished. Duration:" << elapsedMs << " ms.";
        }
    } catch (...) {
        // A timing line is never worth an exception escaping a destructor.
    }
}

std::chrono::steady_clock::time_point ScopeTimeLogger::_Now() const {
    return _clock ? _clock->Now() : std::chrono::steady_clock::now();
}

}  // namespace qel::base
