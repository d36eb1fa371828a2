// A switching module's report of its channels (proprietary message id 100600); received only.
// Byte 10 of the header carries the number of channel reports instead of a sub-id.
#pragma once

#include "core/n2k/can_base_message.h"
#include "core/n2k/proprietary_header.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::core::n2k {

// One channel of a status report, as the module sent it; the bytes are stored and shown, not
// interpreted here.
struct ArveloIoChannelReport {
    static constexpr size_t kMaxValueBytes = 10;

    uint32_t channelNumber = 0;
    uint32_t secondHeaderByte = 0;
    uint32_t status = 0;
    std::vector<uint8_t> values;  // at most kMaxValueBytes
};

class ArveloIoStatusReport : public CanBaseMessage {
public:
    static constexpr uint32_t kMessageId = 100600;

    uint32_t GetPgn() const override { return kProprietaryPgn; }

    uint8_t sourceUnit = 0x0F;
    uint8_t destinationUnit = kAllUnits;
    std::vector<ArveloIoChannelReport> channels;
};

}  // namespace qel::core::n2k
