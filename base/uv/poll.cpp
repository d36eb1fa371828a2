/*
 * Turns libuv's poll events on a descriptor into calls of two replaceable callbacks, one for
 * readiness and one for failure. Start checks the mask and begins watching, libuv calls the static
 * _OnPoll from the loop, and that picks the callback by the sign of the status.
 */
#include "base/uv/poll.h"

namespace qel::base::uv {

static_assert(Poll::Readable == UV_READABLE && Poll::Writable == UV_WRITABLE &&
                  Poll::Disconnect == UV_DISCONNECT && Poll::Prioritized == UV_PRIORITIZED,
              "poll flags must match libuv's");

namespace {
constexpr int kAllEvents = Poll::Readable | Poll::Writable | Poll::Disconnect | Poll::Prioritized;
}

Poll::Poll(Loop::Key, std::shared_ptr<Loop> loop, int fd) : Handle(std::move(loop)), _fd(fd) {}

int Poll::_Init() {
    return uv_poll_init(_RawLoop(), _As<uv_poll_t>(), _fd);
}

void Poll::OnPoll(std::function<void(int)> callback) {
    _onPoll = std::move(callback);
}

void Poll::OnError(std::function<void(int, const std::string&)> callback) {
    _onError = std::move(callback);
}

int Poll::Start(int events) {
    // libuv aborts on unknown bits, so they are refused here.
    if (!_Usable() || (events & ~kAllEvents) != 0) {
        // Poll's four flags fill bits 0 to 3, so Start(16) ends here while Start(15) goes on.
        return UV_EINVAL;
    }
    int rc = uv_poll_start(_As<uv_poll_t>(), events, _OnPoll);
    // A mask of 0 makes libuv stop the handle and still return 0, so rc alone does not tell
    // whether it is watching.
    if (rc == 0 && events != 0) {
        _Hold();
    } else {
        _ReleaseIfIdle();
    }
    return rc;
}

int Poll::Stop() {
    if (!_Usable()) {
        return 0;
    }
    int rc = uv_poll_stop(_As<uv_poll_t>());
    _ReleaseIfIdle();
    return rc;
}

void Poll::_OnPoll(uv_poll_t* raw, int status, int events) {
    auto owner = _Owner(raw);
    if (!owner) {
        return;
    }
    // Borrowed from owner, which must stay in scope until _ReleaseIfIdle has returned.
    auto* self = static_cast<Poll*>(owner.get());
    _Invoke([self, status, events] {
        if (status < 0) {
            // libuv has stopped the handle.
            auto callback = self->_onError;
            if (callback) {
                callback(status, uv_strerror(status));
            }
        } else {
            auto callback = self->_onPoll;
            if (callback) {
                callback(events);
            }
        }
    });
    self->_ReleaseIfIdle();
}

}  // namespace qel::base::uv
