// SetNetListSignalData: one signal packet of a net-list transfer; the stream carries the acknowledgements.
#pragma once

#include "base/gateway/net_list_signal_data.h"
#include "core/api/grpc/internal/call_cmd/internal_call_cmd.h"

namespace qel::core::api::call_cmd {

class RequestNetlistSignalData
    : public ForwardRequestCmd<protocol::qel::api::internal::NetListSignalData, protocol::qel::api::internal::MessageWrapper,
                               base::gateway::messages::NetListSignalData, &base::gateway::messages::NetListSignalData::netListSignalData> {
public:
    using ForwardRequestCmd::ForwardRequestCmd;

protected:
    const char* _LogLine() const override { return "Request netlist signal data"; }
};

}  // namespace qel::core::api::call_cmd
