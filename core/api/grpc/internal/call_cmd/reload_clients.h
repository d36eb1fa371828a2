// ControlForceReloadAllClientsCommand: every web client is ordered to reload.
#pragma once

#include "base/gateway/reload_clients.h"
#include "core/api/grpc/internal/call_cmd/internal_call_cmd.h"

namespace qel::core::api::call_cmd {

class ReloadClients : public ControlCmd<base::gateway::messages::ReloadClients> {
public:
    using ControlCmd::ControlCmd;

protected:
    const char* _LogLine() const override { return "API CALL: Reload clients"; }
};

}  // namespace qel::core::api::call_cmd
