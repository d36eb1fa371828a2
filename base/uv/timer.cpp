/*
 * Runs a replaceable callback from a libuv timer, once or repeatedly. Start and Again arm it and
 * call _Hold, libuv calls _OnTimer from the loop, and both _OnTimer and Stop end with
 * _ReleaseIfIdle.
 */
#include "base/uv/timer.h"

namespace qel::base::uv {

Timer::Timer(Loop::Key, std::shared_ptr<Loop> loop) : Handle(std::move(loop)) {}

int Timer::_Init() {
    return uv_timer_init(_RawLoop(), _As<uv_timer_t>());
}

void Timer::OnTimer(std::function<void()> callback) {
    _onTimer = std::move(callback);
}

int Timer::Start(std::chrono::milliseconds first, std::chrono::milliseconds repeat) {
    // Negative times must not reach the casts: -1 ms would become a wait of 2^64 - 1 ms.
    if (!_Usable() || first.count() < 0 || repeat.count() < 0) {
        return UV_EINVAL;
    }
    int rc = uv_timer_start(_As<uv_timer_t>(), _OnTimer, static_cast<uint64_t>(first.count()),
                            static_cast<uint64_t>(repeat.count()));
    if (rc == 0) {
        _Hold();
    }
    return rc;
}

int Timer::Again() {
    if (!_Usable()) {
        return UV_EINVAL;
    }
    int rc = uv_timer_again(_As<uv_timer_t>());
    // For a timer without a repeat period uv_timer_again returns 0 but starts nothing, so success
    // alone does not justify a hold.
    if (rc == 0 && Active()) {
        _Hold();
    }
    return rc;
}

int Timer::Stop() {
    if (!_Usable()) {
        return 0;
    }
    int rc = uv_timer_stop(_As<uv_timer_t>());
    _ReleaseIfIdle();
    return rc;
}

void Timer::SetRepeat(std::chrono::milliseconds repeat) {
    if (_Usable() && repeat.count() >= 0) {
        uv_timer_set_repeat(_As<uv_timer_t>(), static_cast<uint64_t>(repeat.count()));
    }
}

std::chrono::milliseconds Timer::DueIn() const {
    if (!_Usable() || !Active()) {
        return std::chrono::milliseconds{0};
    }
    return std::chrono::milliseconds{uv_timer_get_due_in(_As<uv_timer_t>())};
}

void Timer::_OnTimer(uv_timer_t* raw) {
    auto owner = _Owner(raw);
    if (!owner) {
        return;
    }
    auto* self = static_cast<Timer*>(owner.get());
    _Invoke([self] {
        auto callback = self->_onTimer;  // a copy: the callback may replace itself
        if (callback) {
            callback();
        }
    });
    // libuv has rearmed a repeating timer before this call; a single-shot one is inactive by now
    // unless the callback started it again.
    self->_ReleaseIfIdle();
}

}  // namespace qel::base::uv
