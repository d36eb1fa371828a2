// Parser of ChannelCmd (0x21), received only: [0] unit number, [1] channel number.
#pragma once

#include "base/base_message_parser.h"
#include "core/ws/channel_cmd.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

class ChannelCmdMessageParser : public base::BaseMessageParser<ChannelCmd, WsRawMessage> {
public:
    static constexpr size_t kDataSize = 2;

    uint32_t GetPgn() const override { return ChannelCmd::kType; }
    bool CanParse(const WsRawMessage&) const override { return true; }
    // Throws BadRawMessageException for fewer than 2 data bytes.
    std::unique_ptr<ChannelCmd> GetMessage(const WsRawMessage& raw) const override;
    // Throws MessageParsingNotImplementedException.
    std::unique_ptr<WsRawMessage> GetRawMessage(const ChannelCmd& message) const override;
};

}  // namespace qel::core::ws
