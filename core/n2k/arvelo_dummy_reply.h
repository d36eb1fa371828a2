// The answer to requests for the proprietary PGN 126720 (ISO requests and request group
// functions): an 11-byte proprietary frame whose message-id field holds the PGN itself, 126720,
// with no payload. Sent only.
#pragma once

#include "core/n2k/can_base_message.h"
#include "core/n2k/proprietary_header.h"

#include <cstdint>

namespace qel::core::n2k {

class ArveloDummyReply : public CanBaseMessage {
public:
    // The number the frame carries in its message-id field.
    static constexpr uint32_t kMessageId = kProprietaryPgn;
    // The id the parser's acceptance test names; frames of that id are accepted but never parsed.
    static constexpr uint32_t kAcceptedMessageId = 100301;

    uint32_t GetPgn() const override { return kProprietaryPgn; }

    uint8_t sourceUnit = kNetListUnitByte;
    uint8_t destinationUnit = kAllUnits;
};

}  // namespace qel::core::n2k
