// Wait bounds of the unit tests on a busy machine: QEL_TEST_TIME_SCALE (as for the Python and box
// tests; scripts/test.sh sets 3) stretches the bounds that only end a test that would otherwise
// hang, never an interval a test checks.
#pragma once

#include <chrono>
#include <cstdlib>

namespace qel::test {

inline double TimeScale() {
    const char* text = std::getenv("QEL_TEST_TIME_SCALE");
    const double scale = text != nullptr ? std::atof(text) : 1.0;
    return scale >= 1.0 ? scale : 1.0;
}

template <typename Rep, typename Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> bound) {
    return std::chrono::milliseconds{static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(bound).count() * TimeScale())};
}

}  // namespace qel::test
