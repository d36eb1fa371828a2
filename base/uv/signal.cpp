/*
 * Delivers signals from the loop to a replaceable callback. Start and OneShot register the same
 * static _OnSignal and differ only in the libuv call; on success both call _Hold, while Stop and
 * _OnSignal call _ReleaseIfIdle.
 */
#include "base/uv/signal.h"

namespace qel::base::uv {

Signal::Signal(Loop::Key, std::shared_ptr<Loop> loop) : Handle(std::move(loop)) {}

int Signal::_Init() {
    return uv_signal_init(_RawLoop(), _As<uv_signal_t>());
}

void Signal::OnSignal(std::function<void(int)> callback) {
    _onSignal = std::move(callback);
}

int Signal::Start(int signum) {
    if (!_Usable()) {
        return UV_EINVAL;
    }
    int rc = uv_signal_start(_As<uv_signal_t>(), _OnSignal, signum);
    if (rc == 0) {
        _Hold();
    }
    return rc;
}

int Signal::OneShot(int signum) {
    if (!_Usable()) {
        return UV_EINVAL;
    }
    int rc = uv_signal_start_oneshot(_As<uv_signal_t>(), _OnSignal, signum);
    if (rc == 0) {
        _Hold();
    }
    return rc;
}

int Signal::Stop() {
    if (!_Usable()) {
        return 0;
    }
    int rc = uv_signal_stop(_As<uv_signal_t>());
    _ReleaseIfIdle();
    return rc;
}

void Signal::_OnSignal(uv_signal_t* raw, int signum) {
    auto owner = _Owner(raw);
    if (!owner) {
        return;
    }
    auto* self = static_cast<Signal*>(owner.get());
    _Invoke([self, signum] {
        // Called through a copy, so a callback that calls OnSignal does not destroy the function
        // it is running in.
        auto callback = self->_onSignal;
        if (callback) {
            callback(signum);
        }
    });
    self->_ReleaseIfIdle();
}

}  // namespace qel::base::uv
