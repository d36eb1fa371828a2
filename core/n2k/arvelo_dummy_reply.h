// The answer the link layer gives when another node asks for PGN 126720 (by an ISO request or a
// request group function): a bare proprietary header whose message-id field holds the number
// 126720 itself. Sent only.
#pragma once

#include "core/n2k/can_base_message.h"
#include "core/n2k/proprietary_header.h"

#include <cstdint>

namespace qel::core::n2k {

class ArveloDummyReply : public CanBaseMessage {
public:
    // What the message-id field of a built frame carries.
    static constexpr uint32_t kFrameMessageId = kProprietaryPgn;
    // The id the parser's acceptance test names. No other class uses it, and no command is
    // registered for the class, so such frames change nothing.
    static constexpr uint32_t kAcceptedMessageId = 100301;

    uint32_t GetPgn() const override { return kProprietaryPgn; }

    uint8_t sourceUnit = 0x0F;
    uint8_t destinationUnit = kAllUnits;
};

}  // namespace qel::core::n2k
