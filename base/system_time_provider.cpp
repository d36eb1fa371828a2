/*
 * Reads the monotonic clock afresh on each call and keeps no state.
 */
#include "base/system_time_provider.h"

namespace qel::base {

std::chrono::steady_clock::time_point SystemTimeProvider::Now() const {
    return std::chrono::steady_clock::now();
}

}  // namespace qel::base
