// Parser of ChannelInfo (0x20), sent only: command = record kind; [0] Arvelo id (low byte),
// [1] channel number (low byte), [2..11] the ten status bytes.
#pragma once

#include "base/base_message_parser.h"
#include "core/ws/channel_info.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

class ChannelInfoMessageParser : public base::BaseMessageParser<ChannelInfo, WsRawMessage> {
public:
    uint32_t GetPgn() const override { return ChannelInfo::kType; }
    bool CanParse(const WsRawMessage&) const override { return true; }
    // Throws MessageParsingNotImplementedException.
    std::unique_ptr<ChannelInfo> GetMessage(const WsRawMessage& raw) const override;
    std::unique_ptr<WsRawMessage> GetRawMessage(const ChannelInfo& message) const override;
};

}  // namespace qel::core::ws
