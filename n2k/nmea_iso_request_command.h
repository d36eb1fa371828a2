// Link command for ISO requests (PGN 59904) sent to every node or to this one: answers with the
// requested PGN when the node offers it on request (address claim once claimed, PGN lists, the
// proprietary dummy reply, product and configuration information) and with a negative ISO
// acknowledgement to the requester otherwise.
#pragma once

#include "core/n2k/nmea_iso_request.h"
#include "n2k/link_answers.h"

#include <memory>

namespace qel::n2k {

class NmeaIsoRequestCommand : public LinkAnswerCommand<core::n2k::NmeaIsoRequest> {
public:
    using LinkAnswerCommand::LinkAnswerCommand;

    void Execute(const core::n2k::CanRawMessage& raw) override;
};

}  // namespace qel::n2k
