// Parser of the display bridge's control update (id 400002); built only.
#pragma once

#include "core/n2k/arvelo_mfd_control_update.h"
#include "core/n2k/proprietary_header.h"

#include <memory>

namespace qel::core::n2k {

class ArveloMfdControlUpdateParser : public ProprietaryMessageParser<ArveloMfdControlUpdate> {
public:
    // The acceptance test names sub-id 1, as the bridge's own control frames do; the daemon's
    // frames carry sub-id 2, and no command handles a received control update.
    ArveloMfdControlUpdateParser() : ProprietaryMessageParser(ArveloMfdControlUpdate::kMessageId, kAcceptedSubId) {}

    // Not parsed: throws MessageParsingNotImplementedException.
    std::unique_ptr<ArveloMfdControlUpdate> GetMessage(const CanRawMessage& raw) const override;
    // To every node: after the header 0xFF 0xFF 0x01, then a five-byte entry (length 5, channel id,
    // type, value) or, for a dimmer, a six-byte one (length 6, channel id, 3, 0, level).
    std::unique_ptr<CanRawMessage> GetRawMessage(const ArveloMfdControlUpdate& message) const override;

private:
    static constexpr uint8_t kAcceptedSubId = 1;
};

}  // namespace qel::core::n2k
