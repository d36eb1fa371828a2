#include "base/uv/handle.h"

#include <easylogging++.h>

namespace qel::base::uv {

namespace {

// The memory of a libuv handle. It is separate from the C++ object because libuv needs it until
// the close callback, which may come after the object is gone. The handle is its first member,
// so a uv_handle_t* of ours converts back to its Storage.
struct Storage {
    uv_any_handle any;
    Loop* loop;
};

Storage* _StorageOf(uv_handle_t* raw) {
    return reinterpret_cast<Storage*>(raw);
}

}  // namespace

Handle::Handle(std::shared_ptr<Loop> loop) : _loop(std::move(loop)) {
    auto* storage = new Storage{};
    storage->loop = _loop.get();
    _handle = reinterpret_cast<uv_handle_t*>(storage);
    _loop->_Register(this);
}

Handle::~Handle() {
    _loop->_Unregister(this);
    if (_handle == nullptr) {
        return;  // closed: the storage is already freed
    }
    if (!_initialised) {
        delete _StorageOf(_handle);
        return;
    }
    // From here on no callback may reach this object.
    _handle->data = nullptr;
    if (!uv_is_closing(_handle)) {
        ++_loop->_pendingCloses;
        uv_close(_handle, _FreeStorage);
    }
}

void Handle::Close() {
    if (_closing || !_initialised || _handle == nullptr) {
        return;
    }
    _closing = true;
    _BeforeClose();
    _self = weak_from_this().lock();
    ++_loop->_pendingCloses;
    if (_self) {
        _CloseRaw(_OnClosed);
    } else {
        // Not owned by a shared_ptr (cannot happen through Loop::Resource): nothing to call back.
        _handle->data = nullptr;
        _CloseRaw(_FreeStorage);
        _handle = nullptr;
    }
}

void Handle::_CloseRaw(uv_close_cb callback) {
    uv_close(_handle, callback);
}

bool Handle::Closing() const {
    return _closing;
}

bool Handle::Active() const {
    return _Usable() && _initialised && uv_is_active(_handle) != 0;
}

void Handle::OnClose(std::function<void()> callback) {
    _onClose = std::move(callback);
}

bool Handle::_Busy() const {
    return _handle != nullptr && uv_is_active(_handle) != 0;
}

void Handle::_Hold() {
    if (!_self) {
        _self = weak_from_this().lock();
    }
}

void Handle::_ReleaseIfIdle() {
    if (_self && !_closing && !_Busy()) {
        // May destroy this object: nothing may touch a member after this line.
        auto released = std::move(_self);
    }
}

std::shared_ptr<Handle> Handle::_Owner(const void* rawHandle) {
    auto* owner = static_cast<Handle*>(static_cast<const uv_handle_t*>(rawHandle)->data);
    return owner != nullptr ? owner->weak_from_this().lock() : nullptr;
}

void Handle::_LogException(const char* what) noexcept {
    try {
        LOG(ERROR) << "Exception in event loop callback: " << what;
    } catch (...) {
    }
}

void Handle::_OnClosed(uv_handle_t* raw) {
    Storage* storage = _StorageOf(raw);
    --storage->loop->_pendingCloses;
    auto* owner = static_cast<Handle*>(raw->data);
    delete storage;
    if (owner == nullptr) {
        return;
    }
    owner->_handle = nullptr;
    // Keeps the object alive through its OnClose callback; it may be destroyed when this returns.
    auto keep = std::move(owner->_self);
    auto callback = std::move(owner->_onClose);
    if (callback) {
        _Invoke(callback);
    }
}

void Handle::_FreeStorage(uv_handle_t* raw) {
    Storage* storage = _StorageOf(raw);
    --storage->loop->_pendingCloses;
    delete storage;
}

}  // namespace qel::base::uv
