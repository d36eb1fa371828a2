// ControlReloadGraphicsPackageCommand: the graphics package was replaced; the core and the public API reload what they take from it.
#pragma once

#include "base/gateway/graphics_reloaded_message.h"
#include "core/api/grpc/internal/call_cmd/internal_call_cmd.h"

namespace qel::core::api::call_cmd {

class ReloadGraphicsPackage : public ControlCmd<base::gateway::messages::GraphicsReloadedMessage> {
public:
    using ControlCmd::ControlCmd;

protected:
    const char* _LogLine() const override { return "API CALL: Graphics Reloaded"; }
};

}  // namespace qel::core::api::call_cmd
