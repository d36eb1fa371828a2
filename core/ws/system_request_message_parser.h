// Parser of SystemRequest (0x31), received only: the command, no data.
#pragma once

#include "base/base_message_parser.h"
#include "core/ws/system_request.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

class SystemRequestMessageParser : public base::BaseMessageParser<SystemRequest, WsRawMessage> {
public:
    uint32_t GetPgn() const override { return SystemRequest::kType; }
    bool CanParse(const WsRawMessage&) const override { return true; }
    std::unique_ptr<SystemRequest> GetMessage(const WsRawMessage& raw) const override;
    // Throws MessageParsingNotImplementedException.
    std::unique_ptr<WsRawMessage> GetRawMessage(const SystemRequest& message) const override;
};

}  // namespace qel::core::ws
