// SetQelLogLevel: switches the daemon's debug and trace output until the next call or the end of the
// process: level one trace only, level two both, any other value neither. Nothing is stored.
#pragma once

#include "core/api/grpc/internal/call_cmd/internal_call_cmd.h"

namespace qel::core::api::call_cmd {

class SetQelLogLevel : public InternalCallCmd<protocol::qel::api::internal::LogLevel, google::protobuf::Empty> {
public:
    using InternalCallCmd::InternalCallCmd;

    Result DoProcess(std::shared_ptr<ICallData> callData, IApiClient* client,
                     const protocol::qel::api::internal::LogLevel& request, google::protobuf::Empty& response) override;
};

}  // namespace qel::core::api::call_cmd
