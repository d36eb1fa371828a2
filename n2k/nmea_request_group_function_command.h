// Link command for the request group function (PGN 126208, function code 0) sent to every node or
// to this one: answers with the requested PGN when the parameters select this node (address claim,
// PGN lists, product information) and otherwise, when the request was addressed to this node, with
// an acknowledge group function carrying error codes. Requests for the heartbeat, the configuration
// information or the proprietary PGN through a group function are refused (the proprietary one is
// answered with the dummy reply unless it asks for an interval).
//
// A parameter value of another kind than its field needs stops the command with the error
// "Unexpected index"; what was sent before stays sent.
#pragma once

#include "core/n2k/nmea_group_function.h"
#include "n2k/link_answers.h"

#include <memory>
#include <vector>

namespace qel::n2k {

class NmeaRequestGroupFunctionCommand : public LinkAnswerCommand<core::n2k::NmeaRequestGroupFunction> {
public:
    using LinkAnswerCommand::LinkAnswerCommand;

    void Execute(const core::n2k::CanRawMessage& raw) override;

private:
    void _RequestAddressClaim(const core::n2k::NmeaRequestGroupFunction& request, NmeaBusMembership& membership);
    void _RequestPgnList(const core::n2k::NmeaRequestGroupFunction& request, uint32_t transferMethod,
                         NmeaBusMembership& membership);
    void _RequestProductInformation(const core::n2k::NmeaRequestGroupFunction& request,
                                    NmeaBusMembership& membership);
    // Acknowledges to the request's sender when the request was addressed to this node.
    void _AcknowledgeIfAddressed(const core::n2k::NmeaRequestGroupFunction& request, uint8_t pgnError,
                                 uint8_t intervalError, std::vector<uint8_t> codes = {});
};

}  // namespace qel::n2k
