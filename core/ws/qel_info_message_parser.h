// Parser of QelInfo (0x30, command 1), sent only; always command 1 and 20 data bytes:
//   [0], [1] protocol version major, minor    [2], [3] application version major, minor
//   [4], [5] image version major, minor       [6..9] product version   [10..13] serial number
//   [14] own bus address                      [15..18], [19] zero
// Version numbers are cut to their low eight bits.
#pragma once

#include "base/base_message_parser.h"
#include "core/ws/qel_info.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

class QelInfoMessageParser : public base::BaseMessageParser<QelInfo, WsRawMessage> {
public:
    uint32_t GetPgn() const override { return QelInfo::kType; }
    bool CanParse(const WsRawMessage& raw) const override { return raw.messagecmd == QelInfo::kCmd; }
    // Throws MessageParsingNotImplementedException.
    std::unique_ptr<QelInfo> GetMessage(const WsRawMessage& raw) const override;
    std::unique_ptr<WsRawMessage> GetRawMessage(const QelInfo& message) const override;
};

}  // namespace qel::core::ws
