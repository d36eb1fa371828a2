#include "base/uv/loop.h"

#include <easylogging++.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/uv/handle.h"

namespace qel::base::uv {

namespace {

// Close callbacks may close or create further handles; a few rounds always settle a sane program,
// the bound only guards against a callback that keeps creating handles for ever.
constexpr int kMaxCloseRounds = 1000;

struct WalkCount {
    size_t closing = 0;
    size_t open = 0;
    std::string openKinds;
};

void _CountHandle(uv_handle_t* handle, void* arg) {
    auto* count = static_cast<WalkCount*>(arg);
    if (uv_is_closing(handle)) {
        ++count->closing;
        return;
    }
    ++count->open;
    if (!count->openKinds.empty()) {
        count->openKinds += ", ";
    }
    count->openKinds += uv_handle_type_name(uv_handle_get_type(handle));
}

WalkCount _Walk(uv_loop_t* loop) {
    WalkCount count;
    uv_walk(loop, _CountHandle, &count);
    return count;
}

}  // namespace

std::shared_ptr<Loop> Loop::GetDefault() {
    // Deliberately never destroyed: handles may still refer to the default loop during static destruction.
    static auto* instance = new std::shared_ptr<Loop>(new Loop(uv_default_loop(), true));
    return *instance;
}

std::shared_ptr<Loop> Loop::Create() {
    auto* raw = new uv_loop_t{};
    int rc = uv_loop_init(raw);
    if (rc != 0) {
        delete raw;
        throw std::runtime_error(std::string("Cannot create an event loop: ") + uv_strerror(rc));
    }
    return std::shared_ptr<Loop>(new Loop(raw, false));
}

Loop::Loop(uv_loop_t* loop, bool isDefault) : _loop(loop), _default(isDefault) {
    if (_loop == nullptr) {
        throw std::runtime_error("Cannot initialise the default event loop");
    }
}

Loop::~Loop() {
    // Every handle object holds the loop, so only closes of already destroyed handles can be pending.
    if (_open && CloseAll() != 0) {
        return;  // something else still uses the libuv loop: leave its memory alone
    }
    if (!_default) {
        delete _loop;
    }
}

void Loop::_EnsureOpen() const {
    if (_open) {
        return;
    }
    // uv_default_loop() initialises the same static loop again once it has been closed.
    int rc = _default ? (uv_default_loop() == _loop ? 0 : UV_EINVAL) : uv_loop_init(_loop);
    if (rc != 0) {
        throw std::runtime_error(std::string("Cannot reopen the event loop: ") + uv_strerror(rc));
    }
    _open = true;
}

uv_loop_t* Loop::Raw() const {
    _EnsureOpen();
    return _loop;
}

void Loop::Run() {
    _EnsureOpen();
    uv_run(_loop, UV_RUN_DEFAULT);
}

bool Loop::RunOnce() {
    _EnsureOpen();
    return uv_run(_loop, UV_RUN_ONCE) != 0;
}

bool Loop::RunNoWait() {
    _EnsureOpen();
    return uv_run(_loop, UV_RUN_NOWAIT) != 0;
}

void Loop::Stop() {
    if (_open) {
        uv_stop(_loop);
    }
}

bool Loop::Alive() const {
    return _open && uv_loop_alive(_loop) != 0;
}

int Loop::Fork() {
    _EnsureOpen();
    return uv_loop_fork(_loop);
}

uint64_t Loop::Now() const {
    return _open ? uv_now(_loop) : 0;
}

bool Loop::_InitHandle(Handle& handle) {
    int rc = handle._Init();
    if (rc != 0) {
        LOG(ERROR) << "Cannot initialise a libuv " << handle._Kind() << " handle: " << uv_strerror(rc);
        return false;
    }
    handle._initialised = true;
    handle._handle->data = &handle;
    return true;
}

void Loop::_Register(Handle* handle) {
    _handles.insert(handle);
}

void Loop::_Unregister(Handle* handle) {
    _handles.erase(handle);
}

void Loop::_CloseOurHandles() {
    std::vector<std::shared_ptr<Handle>> open;
    open.reserve(_handles.size());
    for (Handle* handle : _handles) {
        // An object whose destructor is running cannot be locked; it closes its libuv handle itself.
        if (auto locked = handle->weak_from_this().lock()) {
            open.push_back(std::move(locked));
        }
    }
    for (auto& handle : open) {
        handle->Close();
    }
}

int Loop::CloseAll() {
    if (!_open) {
        return 0;
    }
    for (int round = 0; round < kMaxCloseRounds; ++round) {
        _CloseOurHandles();
        bool ourOpen = false;
        for (Handle* handle : _handles) {
            ourOpen = ourOpen || !handle->Closing();
        }
        if (!ourOpen && _pendingCloses == 0 && _Walk(_loop).closing == 0) {
            break;
        }
        uv_run(_loop, UV_RUN_NOWAIT);
    }
    WalkCount left = _Walk(_loop);
    if (left.open != 0) {
        LOG(WARNING) << "Event loop closing with " << left.open << " handle(s) of other code still open: "
                     << left.openKinds;
    }
    int rc = uv_loop_close(_loop);
    if (rc != 0) {
        LOG(ERROR) << "Cannot close the event loop: " << uv_strerror(rc);
        return rc;
    }
    _open = false;
    return 0;
}

}  // namespace qel::base::uv
