// SetUnitId: a module's new unit id goes to the bus side as it was given.
#pragma once

#include "base/gateway/set_unit_id.h"
#include "core/api/grpc/internal/call_cmd/internal_call_cmd.h"

namespace qel::core::api::call_cmd {

class RequestSetUnitId
    : public ForwardRequestCmd<protocol::qel::api::internal::Unit, google::protobuf::Empty,
                               base::gateway::messages::SetUnitId, &base::gateway::messages::SetUnitId::unit> {
public:
    using ForwardRequestCmd::ForwardRequestCmd;

protected:
    const char* _LogLine() const override { return "Request set unit id"; }
};

}  // namespace qel::core::api::call_cmd
