// Parser of Heartbeat (0x30, any command), sent only. Command 0: [0] provider unit byte,
// [1..4] configuration checksum; any other command: no data.
#pragma once

#include "base/base_message_parser.h"
#include "core/ws/heartbeat.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

class HeartbeatMessageParser : public base::BaseMessageParser<Heartbeat, WsRawMessage> {
public:
    uint32_t GetPgn() const override { return Heartbeat::kType; }
    bool CanParse(const WsRawMessage&) const override { return true; }
    // Throws MessageParsingNotImplementedException.
    std::unique_ptr<Heartbeat> GetMessage(const WsRawMessage& raw) const override;
    std::unique_ptr<WsRawMessage> GetRawMessage(const Heartbeat& message) const override;
};

}  // namespace qel::core::ws
