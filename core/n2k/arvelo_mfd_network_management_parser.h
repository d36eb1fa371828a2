// Parser of the display bridge's network management (id 400000): reads the service announcement
// (sub-id 1) and the service details (sub-id 4); builds the header-only requests.
#pragma once

#include "core/n2k/arvelo_mfd_network_management.h"
#include "core/n2k/proprietary_header.h"

#include <memory>

namespace qel::core::n2k {

class ArveloMfdNetworkManagementParser : public ProprietaryMessageParser<ArveloMfdNetworkManagement> {
public:
    ArveloMfdNetworkManagementParser()
        : ProprietaryMessageParser(ArveloMfdNetworkManagement::kMessageId, std::nullopt) {}

    // Sub-id 1 or 4 only.
    bool CanParse(const CanRawMessage& raw) const override;
    // Throws BadRawMessageException for fewer than 17 bytes and for service details that do not
    // fit the frame (an entry shorter than its fields or its text, an entry past the end, more
    // entries announced than the frame holds).
    std::unique_ptr<ArveloMfdNetworkManagement> GetMessage(const CanRawMessage& raw) const override;
    // The 11-byte header with the message's unit bytes and sub-id, to the message's destination.
    std::unique_ptr<CanRawMessage> GetRawMessage(const ArveloMfdNetworkManagement& message) const override;
};

}  // namespace qel::core::n2k
