/*
 * Watches a path through libuv and hands each report to the error or the event callback, by its
 * status. A successful Start makes the object keep itself alive; Stop, or a report that finds the
 * handle inactive, ends that.
 */
#include "base/uv/fs_event.h"

namespace qel::base::uv {

static_assert(FsEvent::Rename == UV_RENAME && FsEvent::Change == UV_CHANGE, "fs event flags must match libuv's");

FsEvent::FsEvent(Loop::Key, std::shared_ptr<Loop> loop) : Handle(std::move(loop)) {}

int FsEvent::_Init() {
    return uv_fs_event_init(_RawLoop(), _As<uv_fs_event_t>());
}

int FsEvent::Start(const std::string& path) {
    if (!_Usable()) {
        return UV_EINVAL;
    }
    int rc = uv_fs_event_start(_As<uv_fs_event_t>(), _OnEvent, path.c_str(), 0);
    if (rc == 0) {
        // A failed start takes no hold, so the object's lifetime stays with its callers.
        _Hold();
    }
    return rc;
}

void FsEvent::OnEvent(std::function<void(const std::string&, int)> callback) {
    _onEvent = std::move(callback);
}

void FsEvent::OnError(std::function<void(int, const std::string&)> callback) {
    _onError = std::move(callback);
}

int FsEvent::Stop() {
    if (!_Usable()) {
        return 0;
    }
    int rc = uv_fs_event_stop(_As<uv_fs_event_t>());
    // May drop the last reference and destroy this object, hence the result kept in a local.
    _ReleaseIfIdle();
    return rc;
}

void FsEvent::_OnEvent(uv_fs_event_t* raw, const char* fileName, int events, int status) {
    auto owner = _Owner(raw);
    if (!owner) {
        return;
    }
    auto* self = static_cast<FsEvent*>(owner.get());
    _Invoke([self, fileName, events, status] {
        if (status < 0) {
            auto callback = self->_onError;
            if (callback) {
                callback(status, uv_strerror(status));
            }
        } else {
            auto callback = self->_onEvent;
            if (callback) {
                // libuv may pass a null name, from which a std::string must not be built.
                callback(fileName != nullptr ? std::string(fileName) : std::string(), events);
            }
        }
    });
    self->_ReleaseIfIdle();
}

}  // namespace qel::base::uv
