// ISO commanded address (PGN 65240): tells the node with the given ISO NAME to take a new source
// address. Received only; the link layer acts on it.
#pragma once

#include "core/n2k/can_base_message.h"

#include <cstdint>

namespace qel::core::n2k {

class NmeaIsoCommandedAddress : public CanBaseMessage {
public:
    static constexpr uint32_t kPgn = 65240;

    uint32_t GetPgn() const override { return kPgn; }

    uint32_t identityNumber = 0;    // 21 bits
    uint16_t manufacturerCode = 0;  // 11 bits
    uint8_t deviceInstance = 0;
    uint8_t deviceFunction = 0;
    uint8_t reserved = 0;  // the NAME's reserved bit (byte 6 bit 0), kept as received
    uint8_t deviceClass = 0;
    uint8_t systemInstance = 0;
    uint8_t industryGroup = 0;
    bool arbitraryAddressCapable = false;
    uint8_t newSourceAddress = 0;
};

}  // namespace qel::core::n2k
