// The administrator password change (0x30): stores a salted hash of the new password (an empty one
// removes the password and opens the unit again), reads it back and answers the client with an
// InfoMessage, 0x30 when the new password is in force, 0x31 when it could not be stored.
#pragma once

#include "supervisor/ws/supervisor_command.h"
#include "supervisor/ws/ws_messages.h"

namespace qel::supervisor::ws {

class AdminPasswordChangeCommand : public SupervisorCommand<AdminPasswordChangeMessage> {
public:
    using SupervisorCommand::SupervisorCommand;

    void Execute(const WsRawMessage& raw) override;
    // Stores `message`'s password and replies to the client of `raw`; the factory reset calls it
    // with an empty password.
    void DoExecute(const WsRawMessage& raw, const AdminPasswordChangeMessage& message);
};

}  // namespace qel::supervisor::ws
