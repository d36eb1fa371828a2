// ISO acknowledgement (PGN 59392): the link layer's negative acknowledgement of a request it cannot
// answer. Sent only.
#pragma once

#include "core/n2k/can_base_message.h"

#include <cstdint>

namespace qel::core::n2k {

class NmeaIsoAcknowledgement : public CanBaseMessage {
public:
    static constexpr uint32_t kPgn = 59392;
    static constexpr uint8_t kNegativeAcknowledgement = 1;
    // The PGN is known but the node is busy: the requester may ask again later.
    static constexpr uint8_t kCannotRespond = 3;

    uint32_t GetPgn() const override { return kPgn; }

    uint8_t controlByte = 0;
    uint8_t groupFunctionValue = 0;
    uint32_t acknowledgedPgn = 0;  // 24 bits on the wire
};

}  // namespace qel::core::n2k
