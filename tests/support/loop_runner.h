// Drives an event loop in tests until a condition holds, bounded by a guard timer so a broken
// handle ends the test with a failure instead of hanging it.
#pragma once

#include <chrono>
#include <functional>

#include "base/uv/loop.h"
#include "base/uv/timer.h"
#include "support/time_scale.h"

namespace qel::test {

// Runs loop iterations until `done` returns true or the guard (generous, and stretched by the
// test time scale) expires.
// Returns `done()`. The timers are closed again before returning.
inline bool RunUntil(base::uv::Loop& loop, const std::function<bool()>& done,
                     std::chrono::milliseconds guard = std::chrono::seconds{10}) {
    bool expired = false;
    auto guardTimer = loop.Resource<base::uv::Timer>();
    guardTimer->OnTimer([&expired] { expired = true; });
    guardTimer->Start(Scaled(guard));
    // Another thread that makes `done` true does not wake the loop: it is asked again every 10 ms.
    auto wakeUpTimer = loop.Resource<base::uv::Timer>();
    wakeUpTimer->OnTimer([] {});
    wakeUpTimer->Start(std::chrono::milliseconds{10}, std::chrono::milliseconds{10});
    while (!done() && !expired) {
        loop.RunOnce();
    }
    wakeUpTimer->Close();
    guardTimer->Close();
    return done();
}

}  // namespace qel::test
