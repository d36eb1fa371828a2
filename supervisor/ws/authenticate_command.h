// The log-in (0x03): accepted for the user name "pelto" with the stored administrator password (or
// with an empty one while none is stored). Sets the client's logged-in flag to the result and
// answers it with an InfoMessage (0x40 accepted, 0x41 refused) and an AuthenticationModeMessage.
#pragma once

#include <chrono>

#include "base/log_throttle.h"
#include "supervisor/ws/supervisor_command.h"
#include "supervisor/ws/ws_messages.h"

namespace qel::supervisor::ws {

class AuthenticateCommand : public SupervisorCommand<AuthenticateMessage> {
public:
    using SupervisorCommand::SupervisorCommand;

    void Execute(const WsRawMessage& raw) override;

private:
    // Any page may ask: written at most once every 10 s, counting the others.
    base::LogThrottle _requestLine{std::chrono::seconds{10}};
};

}  // namespace qel::supervisor::ws
