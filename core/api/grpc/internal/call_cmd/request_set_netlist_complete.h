// SetNetListComplete: the closing step of a net-list transfer; the stream carries the acknowledgements.
#pragma once

#include "base/gateway/net_list_complete.h"
#include "core/api/grpc/internal/call_cmd/internal_call_cmd.h"

namespace qel::core::api::call_cmd {

class RequestSetNetListComplete
    : public ForwardRequestCmd<protocol::qel::api::internal::NetListComplete, protocol::qel::api::internal::MessageWrapper,
                               base::gateway::messages::NetListComplete, &base::gateway::messages::NetListComplete::netListComplete> {
public:
    using ForwardRequestCmd::ForwardRequestCmd;

protected:
    const char* _LogLine() const override { return "Request netlist Complete"; }
};

}  // namespace qel::core::api::call_cmd
