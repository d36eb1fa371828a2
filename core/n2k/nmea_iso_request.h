// ISO request (PGN 59904): asks a node, or every node, for one PGN.
#pragma once

#include "core/n2k/can_base_message.h"

#include <cstdint>

namespace qel::core::n2k {

class NmeaIsoRequest : public CanBaseMessage {
public:
    static constexpr uint32_t kPgn = 59904;

    uint32_t GetPgn() const override { return kPgn; }

    uint32_t requestedPgn = 0;  // 24 bits on the wire
};

}  // namespace qel::core::n2k
