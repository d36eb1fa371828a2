// Parser of the production parameters (id 100700, sub-id 2); received only.
#pragma once

#include "core/n2k/arvelo_production_params.h"
#include "core/n2k/proprietary_header.h"

#include <memory>

namespace qel::core::n2k {

class ArveloProductionParamsParser : public ProprietaryMessageParser<ArveloProductionParams> {
public:
    ArveloProductionParamsParser()
        : ProprietaryMessageParser(ArveloProductionParams::kMessageId, ArveloProductionParams::kSubId) {}

    // Byte 11 is the number of items; the items follow from byte 12, each a tag byte and its
    // little-endian value. An unknown tag ends the reading (the items after it are not read).
    // Throws BadRawMessageException when the item count or an item runs past the end of the frame.
    std::unique_ptr<ArveloProductionParams> GetMessage(const CanRawMessage& raw) const override;
    // Not built: throws MessageParsingNotImplementedException.
    std::unique_ptr<CanRawMessage> GetRawMessage(const ArveloProductionParams& message) const override;
};

}  // namespace qel::core::n2k
