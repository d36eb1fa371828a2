// Parser of MfdStatus (0x10), sent only. Data by command:
//   0, 1: [0..1] channel id, [2] status flags
//   3:    [0..1] channel id, [2] flag byte, [3..4] dimmer value
//   5:    [0..1] channel id, [2] flag byte, [3] auxiliary byte, [4..7] signal value
//   other commands: no data
#pragma once

#include "base/base_message_parser.h"
#include "core/ws/mfd_status.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

class MfdStatusMessageParser : public base::BaseMessageParser<MfdStatus, WsRawMessage> {
public:
    uint32_t GetPgn() const override { return MfdStatus::kType; }
    bool CanParse(const WsRawMessage&) const override { return true; }
    // Throws MessageParsingNotImplementedException.
    std::unique_ptr<MfdStatus> GetMessage(const WsRawMessage& raw) const override;
    std::unique_ptr<WsRawMessage> GetRawMessage(const MfdStatus& message) const override;
};

}  // namespace qel::core::ws
