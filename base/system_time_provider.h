// The real clock: std::chrono::steady_clock. Safe to call from any thread.
#pragma once

#include "base/isystem_time.h"

namespace qel::base {

class SystemTimeProvider : public ISystemTime {
public:
    std::chrono::steady_clock::time_point Now() const override;
};

}  // namespace qel::base
