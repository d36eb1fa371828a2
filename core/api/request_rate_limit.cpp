#include "core/api/request_rate_limit.h"

namespace qel::core::api {

RequestRateLimit::RequestRateLimit(std::shared_ptr<base::ISystemTime> time, uint32_t limit)
    : _time(std::move(time)), _limit(limit) {
    _windowStart = _FlooredNow();
}

std::chrono::steady_clock::time_point RequestRateLimit::_FlooredNow() const {
    return std::chrono::time_point_cast<std::chrono::seconds>(_time->Now());
}

bool RequestRateLimit::IsRequestAllowed() {
    const auto flooredNow = _FlooredNow();
    const auto elapsed = flooredNow - _windowStart;
    if (elapsed >= 2 * _window) {
        _windowStart = flooredNow;
        _previousCount = 0;
        _currentCount = 1;
    } else if (elapsed >= _window) {
        _previousCount = _currentCount;
        _windowStart = flooredNow;
        _currentCount = 1;
    } else {
        ++_currentCount;
    }

    const auto now = _time->Now();
    const int64_t remainingNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(_windowStart + _window - now).count();
    const float weight =
        (static_cast<float>(remainingNs) / 1.0e9f) / static_cast<float>(_window.count()) * static_cast<float>(_previousCount);
    const uint32_t weighted = weight > 0.0f ? static_cast<uint32_t>(weight) : 0u;
    return _currentCount + weighted <= _limit;
}

}  // namespace qel::core::api
