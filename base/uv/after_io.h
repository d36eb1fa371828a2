// A verdict on peers that waits for the loop to have read its sockets: a timer that fires late
// (the loop was held by a long callback) finds what peers sent meanwhile still unread, and judging
// them then would count the loop's own stall against them.
#pragma once

#include <functional>
#include <memory>

#include "base/uv/idle.h"
#include "base/uv/loop.h"

namespace qel::base::uv {

class AfterIo {
public:
    AfterIo(std::shared_ptr<Loop> loop, std::function<void()> callback);
    ~AfterIo();
    AfterIo(const AfterIo&) = delete;
    AfterIo& operator=(const AfterIo&) = delete;

    // Runs the callback once the loop has been through its socket phase from now on (at once when
    // the loop gives no handle to wait with). Started again before it has run: it waits anew.
    void Start();
    void Stop();

private:
    std::shared_ptr<Loop> _loop;
    std::function<void()> _callback;
    std::shared_ptr<Idle> _idle;
    int _passes = 0;
};

}  // namespace qel::base::uv
