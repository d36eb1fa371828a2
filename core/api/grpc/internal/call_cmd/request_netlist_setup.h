// SetNetListSetup: the opening step of a net-list transfer; the stream carries the acknowledgements.
#pragma once

#include "base/gateway/net_list_setup.h"
#include "core/api/grpc/internal/call_cmd/internal_call_cmd.h"

namespace qel::core::api::call_cmd {

class RequestNetlistSetup
    : public ForwardRequestCmd<protocol::qel::api::internal::NetListSetup, protocol::qel::api::internal::MessageWrapper,
                               base::gateway::messages::NetListSetup,
                               &base::gateway::messages::NetListSetup::netListSetup> {
public:
    using ForwardRequestCmd::ForwardRequestCmd;

protected:
    const char* _LogLine() const override { return "Request netlist setup!"; }
};

}  // namespace qel::core::api::call_cmd
