// A libuv async handle: another thread wakes the loop, which then runs the callback on its own thread.
#pragma once

#include <functional>
#include <mutex>

#include "base/uv/handle.h"

namespace qel::base::uv {

// Active from creation; dropping the last pointer closes it. Several Sends may be merged into
// one callback, so the callback must drain whatever work is queued.
class Async : public Handle {
public:
    Async(Loop::Key, std::shared_ptr<Loop> loop);
    ~Async() override;

    void OnAsync(std::function<void()> callback);
    // Safe from any thread while the caller holds a pointer; UV_EINVAL once the handle is closing.
    int Send();

protected:
    int _Init() override;
    void _BeforeClose() override;
    bool _Busy() const override { return false; }
    const char* _Kind() const override { return "async"; }

private:
    static void _OnAsync(uv_async_t* raw);

    std::mutex _sendMutex;
    bool _sendClosed = false;
    std::function<void()> _onAsync;
};

}  // namespace qel::base::uv
