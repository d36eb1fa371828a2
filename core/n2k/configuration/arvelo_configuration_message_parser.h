// Parser of the module configuration message (id 100400, any sub-id).
#pragma once

#include "core/n2k/configuration/arvelo_configuration_message.h"
#include "core/n2k/proprietary_header.h"

#include <memory>

namespace qel::core::n2k {

class ArveloConfigurationMessageParser : public ProprietaryMessageParser<ArveloConfigurationMessage> {
public:
    ArveloConfigurationMessageParser()
        : ProprietaryMessageParser(ArveloConfigurationMessage::kMessageId, std::nullopt) {}

    // Addresses and the destination unit byte only; everything else keeps its initial value.
    std::unique_ptr<ArveloConfigurationMessage> GetMessage(const CanRawMessage& raw) const override;
    // The header with the message's sub-id, then: product code byte, serial number (4 bytes), number
    // of entries, and each entry as length (value bytes + 2), key, value bytes. Sent to the bus
    // address given by the destination unit byte. Throws std::invalid_argument (and builds nothing)
    // for more than 255 entries or an entry of more than 253 value bytes, whose count or length
    // byte could not say so.
    std::unique_ptr<CanRawMessage> GetRawMessage(const ArveloConfigurationMessage& message) const override;
};

}  // namespace qel::core::n2k
