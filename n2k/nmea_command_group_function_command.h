// Link command for the command group function (PGN 126208, function code 1) sent to every node or
// to this one: another node may change the instance fields of the own NAME (device instance lower
// and upper, system instance); every command for the address claim is acknowledged and followed by
// a claim with the changed NAME. Commands for other PGNs are refused when addressed to this node.
// The changed NAME lives in memory only.
#pragma once

#include "core/n2k/nmea_group_function.h"
#include "n2k/link_answers.h"

#include <memory>

namespace qel::n2k {

class NmeaCommandGroupFunctionCommand : public LinkAnswerCommand<core::n2k::NmeaCommandGroupFunction> {
public:
    using LinkAnswerCommand::LinkAnswerCommand;

    void Execute(const core::n2k::CanRawMessage& raw) override;

private:
    void _CommandAddressClaim(const core::n2k::NmeaCommandGroupFunction& command);
};

}  // namespace qel::n2k
