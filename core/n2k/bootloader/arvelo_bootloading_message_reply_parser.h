// Parser of the bootloader reply (id 200100, sub-id 177), in both directions.
//
// Frame: the header (byte 7 the module's unit id), byte 11 the socket id, byte 12 the application
// type, then four blocks one after another, each as long as its own size field says:
// information exchange (from byte 13), global information, production parameters and hardware
// armament.
#pragma once

#include "core/n2k/bootloader/arvelo_bootloading_message_reply.h"
#include "core/n2k/proprietary_header.h"

#include <memory>

namespace qel::core::n2k {

class ArveloBootloadingMessageReplyParser : public ProprietaryMessageParser<ArveloBootloadingMessageReply> {
public:
    ArveloBootloadingMessageReplyParser()
        : ProprietaryMessageParser(ArveloBootloadingMessageReply::kMessageId, ArveloBootloadingMessageReply::kSubId) {}

    // Sets the master flags from bit 30 and 31 of the unit armament, then by product code (101 and
    // 105 always engaged, 201 neither). Throws BadRawMessageException when a field lies past the
    // end of the frame or a block's size field is smaller than the fields read from it (the next
    // block would start inside it).
    std::unique_ptr<ArveloBootloadingMessageReply> GetMessage(const CanRawMessage& raw) const override;
    // The reply with the information exchange in the long form, in the order the daemon writes it
    // (CAN settings before the free text); to the message's destination.
    std::unique_ptr<CanRawMessage> GetRawMessage(const ArveloBootloadingMessageReply& message) const override;
};

}  // namespace qel::core::n2k
