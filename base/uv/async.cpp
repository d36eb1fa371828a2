/*
 * Wakes the loop from another thread: Send signals libuv, and _OnAsync later runs the stored
 * callback on the loop thread. A flag under a mutex refuses sends once closing begins.
 */
#include "base/uv/async.h"

namespace qel::base::uv {

Async::Async(Loop::Key, std::shared_ptr<Loop> loop) : Handle(std::move(loop)) {}

Async::~Async() {
    std::lock_guard<std::mutex> lock(_sendMutex);
    _sendClosed = true;
}

int Async::_Init() {
    return uv_async_init(_RawLoop(), _As<uv_async_t>(), _OnAsync);
}

void Async::_BeforeClose() {
    // Waits out a Send in progress, so uv_async_send cannot overlap or follow uv_close.
    std::lock_guard<std::mutex> lock(_sendMutex);
    _sendClosed = true;
}

void Async::OnAsync(std::function<void()> callback) {
    _onAsync = std::move(callback);
}

int Async::Send() {
    std::lock_guard<std::mutex> lock(_sendMutex);
    if (_sendClosed) {
        return UV_EINVAL;
    }
    return uv_async_send(_As<uv_async_t>());
}

void Async::_OnAsync(uv_async_t* raw) {
    auto owner = _Owner(raw);
    if (!owner) {
        return;
    }
    auto* self = static_cast<Async*>(owner.get());
    _Invoke([self] {
        auto callback = self->_onAsync;
        if (callback) {
            callback();
        }
    });
}

}  // namespace qel::base::uv
