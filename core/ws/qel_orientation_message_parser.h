// Parser of QelOrientationMessage (0x30, command 6), sent only: command 6, no data, and the extra
// data object {"applicationSWVersion", "baseImageVersion", "protocolVersion",
// "targetPlatformVersion", "targetPlatformVersionMax", "targetPlatformVersionMin"}, all texts.
#pragma once

#include "base/base_message_parser.h"
#include "core/ws/qel_orientation_message.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

class QelOrientationMessageParser : public base::BaseMessageParser<QelOrientationMessage, WsRawMessage> {
public:
    uint32_t GetPgn() const override { return QelOrientationMessage::kType; }
    bool CanParse(const WsRawMessage& raw) const override { return raw.messagecmd == QelOrientationMessage::kCmd; }
    // Throws MessageParsingNotImplementedException.
    std::unique_ptr<QelOrientationMessage> GetMessage(const WsRawMessage& raw) const override;
    std::unique_ptr<WsRawMessage> GetRawMessage(const QelOrientationMessage& message) const override;
};

}  // namespace qel::core::ws
