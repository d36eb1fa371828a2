// Parser of the bootloader-information request (id 200100, sub-id 176), in both directions.
#pragma once

#include "core/n2k/arvelo_bootloading_message.h"
#include "core/n2k/proprietary_header.h"

#include <memory>

namespace qel::core::n2k {

class ArveloBootloadingMessageParser : public ProprietaryMessageParser<ArveloBootloadingMessage> {
public:
    ArveloBootloadingMessageParser()
        : ProprietaryMessageParser(ArveloBootloadingMessage::kMessageId, ArveloBootloadingMessage::kRequestSubId) {}

    // Unit bytes and socket id; the sub-id field stays 0. Throws BadRawMessageException for fewer
    // than 12 bytes.
    std::unique_ptr<ArveloBootloadingMessage> GetMessage(const CanRawMessage& raw) const override;
    // 12 bytes: the header with the message's unit bytes and sub-id, then the socket id; to the
    // message's destination.
    std::unique_ptr<CanRawMessage> GetRawMessage(const ArveloBootloadingMessage& message) const override;
};

}  // namespace qel::core::n2k
