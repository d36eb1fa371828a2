// A libuv signal handle: the signal is delivered as an ordinary loop event, never in signal context.
#pragma once

#include <functional>

#include "base/uv/handle.h"

namespace qel::base::uv {

class Signal : public Handle {
public:
    Signal(Loop::Key, std::shared_ptr<Loop> loop);

    void OnSignal(std::function<void(int signum)> callback);
    int Start(int signum);
    int OneShot(int signum);  // stops itself after the first delivery
    int Stop();

protected:
    int _Init() override;
    const char* _Kind() const override { return "signal"; }

private:
    static void _OnSignal(uv_signal_t* raw, int signum);

    std::function<void(int)> _onSignal;
};

}  // namespace qel::base::uv
