/*
 * Yields an empty message for a received frame without looking at its content, so a frame of any
 * length passes; the opposite direction throws instead.
 */
#include "core/ws/acknowledgement_message_parser.h"

#include "base/message_parsing_not_implemented_exception.h"

namespace qel::core::ws {

std::unique_ptr<Acknowledgement> AcknowledgementMessageParser::GetMessage(const WsRawMessage&) const {
    return std::make_unique<Acknowledgement>();
}

std::unique_ptr<WsRawMessage> AcknowledgementMessageParser::GetRawMessage(const Acknowledgement&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetRawMessage");
}

}  // namespace qel::core::ws
