// Parser of the dummy reply; built only.
#pragma once

#include "core/n2k/arvelo_dummy_reply.h"
#include "core/n2k/proprietary_header.h"

#include <memory>

namespace qel::core::n2k {

class ArveloDummyReplyParser : public ProprietaryMessageParser<ArveloDummyReply> {
public:
    ArveloDummyReplyParser() : ProprietaryMessageParser(ArveloDummyReply::kAcceptedMessageId, std::nullopt) {}

    // Not parsed: throws MessageParsingNotImplementedException.
    std::unique_ptr<ArveloDummyReply> GetMessage(const CanRawMessage& raw) const override;
    // 11 bytes: manufacturer word, 0xFF 0xFF, 0x00 0xEF 0x01 (126720), the unit bytes, 0, 0; to the
    // global address.
    std::unique_ptr<CanRawMessage> GetRawMessage(const ArveloDummyReply& message) const override;
};

}  // namespace qel::core::n2k
