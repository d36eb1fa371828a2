/*
 * Runs a callback once per loop iteration between Start and Stop. Start makes the object hold
 * itself, so it keeps running without outside pointers until Stop or a close.
 */
#include "base/uv/idle.h"

namespace qel::base::uv {

Idle::Idle(Loop::Key, std::shared_ptr<Loop> loop) : Handle(std::move(loop)) {}

int Idle::_Init() {
    return uv_idle_init(_RawLoop(), _As<uv_idle_t>());
}

void Idle::OnIdle(std::function<void()> callback) {
    _onIdle = std::move(callback);
}

int Idle::Start() {
    if (!_Usable()) {
        return UV_EINVAL;
    }
    int rc = uv_idle_start(_As<uv_idle_t>(), _OnIdle);
    if (rc == 0) {
        _Hold();
    }
    return rc;
}

int Idle::Stop() {
    if (!_Usable()) {
        return 0;
    }
    int rc = uv_idle_stop(_As<uv_idle_t>());
    _ReleaseIfIdle();
    return rc;
}

void Idle::_OnIdle(uv_idle_t* raw) {
    auto owner = _Owner(raw);
    if (!owner) {
        return;
    }
    auto* self = static_cast<Idle*>(owner.get());
    _Invoke([self] {
        // The copy stays valid if the callback replaces itself through OnIdle, and owner keeps the
        // object alive if it calls Stop.
        auto callback = self->_onIdle;
        if (callback) {
            callback();
        }
    });
    self->_ReleaseIfIdle();
}

}  // namespace qel::base::uv
