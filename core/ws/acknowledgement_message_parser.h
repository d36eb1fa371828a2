// Parser of Acknowledgement (0x80), received only: an empty message.
#pragma once

#include "base/base_message_parser.h"
#include "core/ws/acknowledgement.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

// Ties type 0x80 to a parser that accepts every frame whatever its length or command number,
// because the message has no members to fill; the command number is left for the command itself to
// check.
class AcknowledgementMessageParser : public base::BaseMessageParser<Acknowledgement, WsRawMessage> {
public:
    uint32_t GetPgn() const override { return Acknowledgement::kType; }
    bool CanParse(const WsRawMessage&) const override { return true; }
    std::unique_ptr<Acknowledgement> GetMessage(const WsRawMessage& raw) const override;
    // Throws MessageParsingNotImplementedException.
    std::unique_ptr<WsRawMessage> GetRawMessage(const Acknowledgement& message) const override;
};

}  // namespace qel::core::ws
