// ISO address claim (PGN 60928): the claimant's ISO NAME. The link layer claims and defends the
// daemon's own address with it; the core records every claim seen on the bus.
#pragma once

#include "base/time_stamp.h"
#include "core/n2k/can_base_message.h"

#include <cstdint>
#include <memory>

namespace qel::core::n2k {

class NmeaAddressClaim : public CanBaseMessage {
public:
    static constexpr uint32_t kPgn = 60928;

    uint32_t GetPgn() const override { return kPgn; }

    uint32_t identityNumber = 0;    // 21 bits
    uint16_t manufacturerCode = 0;  // 11 bits
    uint8_t deviceInstance = 0;     // NAME byte 4: instance lower and upper together
    uint8_t deviceFunction = 0;
    uint8_t deviceClass = 0;     // 7 bits
    uint8_t systemInstance = 0;  // 4 bits
    uint8_t industryGroup = 0;   // 3 bits
    // Filled by the link layer with the time the claim left its send queue, when the sender keeps
    // the record; empty for received claims.
    std::weak_ptr<base::TimeStamp> timeStamp;
    bool arbitraryAddressCapable = false;
};

}  // namespace qel::core::n2k
