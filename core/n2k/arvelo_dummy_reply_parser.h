// Builder of the dummy reply: a fast packet with priority 7 to 255, the 11 header bytes with the
// message id 126720 and sub-id 0.
#pragma once

#include "core/n2k/arvelo_dummy_reply.h"
#include "core/n2k/proprietary_header.h"

#include <memory>

namespace qel::core::n2k {

class ArveloDummyReplyParser : public ProprietaryMessageParser<ArveloDummyReply> {
public:
    ArveloDummyReplyParser() : ProprietaryMessageParser(ArveloDummyReply::kAcceptedMessageId, std::nullopt) {}

    // Never received: throws MessageParsingNotImplementedException.
    std::unique_ptr<ArveloDummyReply> GetMessage(const CanRawMessage& raw) const override;
    std::unique_ptr<CanRawMessage> GetRawMessage(const ArveloDummyReply& message) const override;
};

}  // namespace qel::core::n2k
