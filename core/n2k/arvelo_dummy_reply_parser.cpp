/*
 * Builds the payload-free dummy reply from the header fields alone and refuses to parse one.
 */
#include "core/n2k/arvelo_dummy_reply_parser.h"

#include "base/message_parsing_not_implemented_exception.h"

namespace qel::core::n2k {

std::unique_ptr<ArveloDummyReply> ArveloDummyReplyParser::GetMessage(const CanRawMessage&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetMessage");
}

std::unique_ptr<CanRawMessage> ArveloDummyReplyParser::GetRawMessage(const ArveloDummyReply& message) const {
    ProprietaryHeader header;
    // This is the PGN number, not the kAcceptedMessageId that the parser's constructor registers;
    // the two must not be swapped.
    header.messageId = ArveloDummyReply::kMessageId;
    header.sourceUnit = message.sourceUnit;
    header.destinationUnit = message.destinationUnit;
    header.subId = 0;
    std::unique_ptr<CanRawMessage> raw = CreateProprietaryRawMessage(message, header);
    // Set after the frame is created, so the reply goes to every node whatever destination the
    // message carries.
    raw->destinationAddress = CanRawMessage::kGlobalAddress;
    return raw;
}

}  // namespace qel::core::n2k
