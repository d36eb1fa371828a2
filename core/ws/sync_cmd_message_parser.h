// Parser of SyncCmd (0x40): both directions throw MessageParsingNotImplementedException.
#pragma once

#include "base/base_message_parser.h"
#include "core/ws/sync_cmd.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

// GetMessage and GetRawMessage are only declared here, while GetPgn supplies SyncCmd::kType.
// CanParse ignores its argument and accepts any frame, so matching a frame's type to 0x40 is left
// to the caller.
class SyncCmdMessageParser : public base::BaseMessageParser<SyncCmd, WsRawMessage> {
public:
    uint32_t GetPgn() const override { return SyncCmd::kType; }
    bool CanParse(const WsRawMessage&) const override { return true; }
    std::unique_ptr<SyncCmd> GetMessage(const WsRawMessage& raw) const override;
    std::unique_ptr<WsRawMessage> GetRawMessage(const SyncCmd& message) const override;
};

}  // namespace qel::core::ws
