// Parser of the display bridge's channel status update (id 400001, sub-id 1); received only.
#pragma once

#include "core/n2k/arvelo_mfd_status_update.h"
#include "core/n2k/proprietary_header.h"

#include <memory>

namespace qel::core::n2k {

class ArveloMfdStatusUpdateParser : public ProprietaryMessageParser<ArveloMfdStatusUpdate> {
public:
    ArveloMfdStatusUpdateParser()
        : ProprietaryMessageParser(ArveloMfdStatusUpdate::kMessageId, ArveloMfdStatusUpdate::kSubId) {}

    // Throws BadRawMessageException when the frame ends before the entry count, when an entry is
    // shorter than its channel id and type, runs past the end of the frame, or when the frame holds
    // fewer entries than it announces.
    std::unique_ptr<ArveloMfdStatusUpdate> GetMessage(const CanRawMessage& raw) const override;
    // Not built: throws MessageParsingNotImplementedException.
    std::unique_ptr<CanRawMessage> GetRawMessage(const ArveloMfdStatusUpdate& message) const override;
};

}  // namespace qel::core::n2k
