// SetNetListPropertiesData: one properties packet of a net-list transfer; the stream carries the acknowledgements.
#pragma once

#include "base/gateway/net_list_properties_data.h"
#include "core/api/grpc/internal/call_cmd/internal_call_cmd.h"

namespace qel::core::api::call_cmd {

class RequestSetPropertiesData
    : public ForwardRequestCmd<protocol::qel::api::internal::NetListPropertiesData, protocol::qel::api::internal::MessageWrapper,
                               base::gateway::messages::NetListPropertiesData, &base::gateway::messages::NetListPropertiesData::netListPropertiesData> {
public:
    using ForwardRequestCmd::ForwardRequestCmd;

protected:
    const char* _LogLine() const override { return "Request netlist properties data"; }
};

}  // namespace qel::core::api::call_cmd
