#include "base/uv/after_io.h"

#include <utility>

namespace qel::base::uv {

AfterIo::AfterIo(std::shared_ptr<Loop> loop, std::function<void()> callback)
    : _loop(std::move(loop)), _callback(std::move(callback)) {}

AfterIo::~AfterIo() {
    Stop();
}

void AfterIo::Start() {
    if (!_idle) {
        _idle = _loop->Resource<Idle>();
        if (!_idle) {
            _callback();  // no way to wait: judged at once, as without a held loop
            return;
        }
        _idle->OnIdle([this] {
            // The first pass comes before the loop's socket phase of this iteration; the idle
            // handle keeps that phase from waiting, so the second pass follows right after it.
            if (++_passes >= 2) {
                _idle->Stop();
                _callback();
            }
        });
    }
    _passes = 0;
    _idle->Start();
}

void AfterIo::Stop() {
    if (_idle) {
        _idle->Close();
        _idle.reset();
    }
}

}  // namespace qel::base::uv
