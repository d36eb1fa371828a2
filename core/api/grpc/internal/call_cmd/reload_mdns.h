// ControlReloadMdnsCommand: the core reloads the mDNS publications.
#pragma once

#include "base/gateway/reload_mdns.h"
#include "core/api/grpc/internal/call_cmd/internal_call_cmd.h"

namespace qel::core::api::call_cmd {

class ReloadMdns : public ControlCmd<base::gateway::messages::ReloadMdns> {
public:
    using ControlCmd::ControlCmd;

protected:
    const char* _LogLine() const override { return "API CALL: reload mdns"; }
};

}  // namespace qel::core::api::call_cmd
