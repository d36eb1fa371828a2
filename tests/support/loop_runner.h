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
// Returns `done()`. The guard timer is closed again before returning.
inline bool RunUntil(base::uv::Loop& loop, const std::function<bool()>& done,
                     std::chrono::milliseconds guard = std::chrono::seconds{10}) {
    bool expired = false;
    auto guardTimer = loop.Resource<base::uv::Timer>();
    guardTimer->OnTimer([&expired] { expired = true; });
    guardTimer->Start(Scaled(guard));
    while (!done() && !expired) {
        loop.RunOnce();
    }
    guardTimer->Close();
    return done();
}

}  // namespace qel::test
