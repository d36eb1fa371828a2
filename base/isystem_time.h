// The clock seen through an interface, so that components which age things can be given a fake one.
#pragma once

#include <chrono>

namespace qel::base {

class ISystemTime {
public:
    virtual ~ISystemTime() = default;

    // The steady clock's current time; callers subtract two of these to measure ages.
    virtual std::chrono::steady_clock::time_point Now() const = 0;
};

}  // namespace qel::base
