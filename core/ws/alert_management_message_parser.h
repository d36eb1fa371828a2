// Parser of AlertManagement (0x51), both directions.
// Received, by command: 2 [1..2] alert id; 4 [1..2] alert id, [3] enable flag; others no data
// ([0] is not read).
// Sent, always command 1: [0] source, [1] type and category, [2] system, [3] sub-system,
// [4..5] alert id, [6] state, [7] enabled, then the alert text and the location text, each as
// length byte, encoding byte 1, characters. A text of 2 bytes or fewer is sent as 0, 1; a text is
// cut to 253 characters so that its length fits its byte.
#pragma once

#include "base/base_message_parser.h"
#include "core/ws/alert_management.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

class AlertManagementMessageParser : public base::BaseMessageParser<AlertManagement, WsRawMessage> {
public:
    uint32_t GetPgn() const override { return AlertManagement::kType; }
    bool CanParse(const WsRawMessage&) const override { return true; }
    // Throws BadRawMessageException for fewer than 3 data bytes with command 2 or fewer than 4
    // with command 4.
    std::unique_ptr<AlertManagement> GetMessage(const WsRawMessage& raw) const override;
    std::unique_ptr<WsRawMessage> GetRawMessage(const AlertManagement& message) const override;
};

}  // namespace qel::core::ws
