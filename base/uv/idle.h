// A libuv idle handle: runs once per loop iteration while started (the loop does not block meanwhile).
#pragma once

#include <functional>

#include "base/uv/handle.h"

namespace qel::base::uv {

class Idle : public Handle {
public:
    Idle(Loop::Key, std::shared_ptr<Loop> loop);

    void OnIdle(std::function<void()> callback);
    int Start();
    int Stop();

protected:
    int _Init() override;
    const char* _Kind() const override { return "idle"; }

private:
    static void _OnIdle(uv_idle_t* raw);

    std::function<void()> _onIdle;
};

}  // namespace qel::base::uv
