/*
 * Turns a subscription frame into a command and a set of identifiers; writing one is refused with
 * an exception. A frame too short for an identifier gives an empty set, not an error.
 */
#include "core/ws/subscription_request_message_parser.h"

#include "base/message_parsing_not_implemented_exception.h"
#include "core/ws/ws_byte_order.h"

namespace qel::core::ws {

namespace {

constexpr size_t kFirstId = 2;

}  // namespace

std::unique_ptr<SubscriptionRequest> SubscriptionRequestMessageParser::GetMessage(const WsRawMessage& raw) const {
    auto message = std::make_unique<SubscriptionRequest>();
    message->messagecmd = raw.messagecmd;
    // With 7 data bytes, offsets 2 and 4 are read; at 6 a second byte is lacking and the loop
    // ends.
    for (size_t offset = kFirstId; offset + 2 <= raw.data.size(); offset += 2) {
        message->ids.insert(ReadU16(raw.data, offset));
    }
    return message;
}

std::unique_ptr<WsRawMessage> SubscriptionRequestMessageParser::GetRawMessage(const SubscriptionRequest&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetRawMessage");
}

}  // namespace qel::core::ws
