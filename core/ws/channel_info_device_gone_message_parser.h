// Parser of ChannelInfoDeviceGone (0x22), sent only: [0] Arvelo id (low byte).
#pragma once

#include "base/base_message_parser.h"
#include "core/ws/channel_info_device_gone.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

class ChannelInfoDeviceGoneMessageParser : public base::BaseMessageParser<ChannelInfoDeviceGone, WsRawMessage> {
public:
    uint32_t GetPgn() const override { return ChannelInfoDeviceGone::kType; }
    bool CanParse(const WsRawMessage&) const override { return true; }
    // Throws MessageParsingNotImplementedException.
    std::unique_ptr<ChannelInfoDeviceGone> GetMessage(const WsRawMessage& raw) const override;
    std::unique_ptr<WsRawMessage> GetRawMessage(const ChannelInfoDeviceGone& message) const override;
};

}  // namespace qel::core::ws
