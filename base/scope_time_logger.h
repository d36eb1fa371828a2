// Measures how long a block takes and writes the duration at trace level when the block ends:
//     ScopeTimeLogger timer("Core message manager", 1);
// Durations below the minimum (in whole milliseconds) are not logged.
#pragma once

#include "base/isystem_time.h"

#include <chrono>
#include <memory>
#include <string>

namespace qel::base {

class ScopeTimeLogger {
public:
    // Without a clock the steady clock is read directly; a clock is given by tests.
    ScopeTimeLogger(std::string name, int minimumDurationMs, std::shared_ptr<const ISystemTime> clock = nullptr);
    ~ScopeTimeLogger();

    ScopeTimeLogger(const ScopeTimeLogger&) = delete;
    ScopeTimeLogger& operator=(const ScopeTimeLogger&) = delete;

private:
    std::chrono::steady_clock::time_point _Now() const;

    std::string _name;
    std::shared_ptr<const ISystemTime> _clock;
    std::chrono::steady_clock::time_point _start;
    int _minimumDurationMs;
};

}  // namespace qel::base
