// A page asks for the full licence text of one image package (0x61): the reply, with the text or
// "failed to load license", goes to every client.
#pragma once

#include "supervisor/ws/supervisor_command.h"
#include "supervisor/ws/ws_messages.h"

namespace qel::supervisor::ws {

class LicenseMessageCommand : public SupervisorCommand<LicenseMessage> {
public:
    using SupervisorCommand::SupervisorCommand;

    void Execute(const WsRawMessage& raw) override;
};

}  // namespace qel::supervisor::ws
