// A stranger budget that refuses every socket it is asked about, so that its refusals count the
// sockets a port accepted: for tests of the bound on accepts in all.
#pragma once

#include <cstdint>

#include "base/stranger_budget.h"

namespace qel::test {

inline base::StrangerBudget::Policy AcceptCountingPolicy(double acceptsPerSecond, double acceptBurst) {
    base::StrangerBudget::Policy policy;
    policy.perSecond = 0;  // nothing in all: every socket accepted is refused
    policy.burst = 0;
    policy.perAddressPerSecond = 1e6;
    policy.perAddressBurst = 1e6;
    policy.acceptsPerSecond = acceptsPerSecond;
    policy.acceptBurst = acceptBurst;
    return policy;
}

// The sockets accepted so far under a budget made with AcceptCountingPolicy.
inline uint64_t AcceptedBy(const base::StrangerBudget& budget) {
    return budget.RefusedBusy() + budget.RefusedTooFast();
}

}  // namespace qel::test
