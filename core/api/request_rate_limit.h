// A sliding-window request limit: the requests of the current whole second plus those of the
// previous second weighted by the share of the current second still to run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/isystem_time.h"

namespace qel::core::api {

class RequestRateLimit {
public:
    RequestRateLimit(std::shared_ptr<base::ISystemTime> time, uint32_t limit);

    // Counts the request (refused ones count too) and tells whether it is within the limit.
    bool IsRequestAllowed();

private:
    std::chrono::steady_clock::time_point _FlooredNow() const;

    uint32_t _previousCount = 0;
    uint32_t _currentCount = 0;
    std::shared_ptr<base::ISystemTime> _time;
    std::chrono::steady_clock::time_point _windowStart;
    std::chrono::seconds _window{1};
    uint32_t _limit;
};

}  // namespace qel::core::api
