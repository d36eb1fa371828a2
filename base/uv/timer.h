// A libuv timer.
#pragma once

#include <chrono>
#include <functional>

#include "base/uv/handle.h"

namespace qel::base::uv {

class Timer : public Handle {
public:
    Timer(Loop::Key, std::shared_ptr<Loop> loop);

    void OnTimer(std::function<void()> callback);
    // Fires after `first`, then every `repeat` when it is not zero. Restarts a running timer.
    int Start(std::chrono::milliseconds first, std::chrono::milliseconds repeat = std::chrono::milliseconds{0});
    // Restarts a repeating timer with its repeat period as time-out; UV_EINVAL if never started.
    int Again();
    int Stop();
    // Takes effect at the next expiry (or Again).
    void SetRepeat(std::chrono::milliseconds repeat);
    std::chrono::milliseconds DueIn() const;  // zero when not running

protected:
    int _Init() override;
    const char* _Kind() const override { return "timer"; }

private:
    static void _OnTimer(uv_timer_t* raw);

    std::function<void()> _onTimer;
};

}  // namespace qel::base::uv
