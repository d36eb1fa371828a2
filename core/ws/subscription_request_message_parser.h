// Parser of SubscriptionRequest (0x60), received only: [0..1] not read, then 16-bit identifiers,
// little-endian, while two bytes remain (an odd last byte is ignored); each identifier once.
#pragma once

#include "base/base_message_parser.h"
#include "core/ws/subscription_request.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

class SubscriptionRequestMessageParser : public base::BaseMessageParser<SubscriptionRequest, WsRawMessage> {
public:
    uint32_t GetPgn() const override { return SubscriptionRequest::kType; }
    bool CanParse(const WsRawMessage&) const override { return true; }
    std::unique_ptr<SubscriptionRequest> GetMessage(const WsRawMessage& raw) const override;
    // Throws MessageParsingNotImplementedException.
    std::unique_ptr<WsRawMessage> GetRawMessage(const SubscriptionRequest& message) const override;
};

}  // namespace qel::core::ws
