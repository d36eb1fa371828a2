// Base of the administration commands that answer through the WebSocket server and read the
// daemon's state through the Supervisor. Both are held weakly and locked only while a command runs;
// when either is gone the command does nothing.
#pragma once

#include <memory>
#include <utility>

#include "base/base_message_command.h"
#include "supervisor/ws/ws_raw_message.h"

namespace qel::supervisor {
class Supervisor;
}  // namespace qel::supervisor

namespace qel::supervisor::ws {

class SupervisorWebsocket;

template <typename TMessage, typename TRawMessage = WsRawMessage>
class SupervisorCommand : public base::BaseMessageCommand<TMessage, TRawMessage> {
public:
    SupervisorCommand(std::weak_ptr<SupervisorWebsocket> websocket, std::weak_ptr<Supervisor> supervisor)
        : _websocket(std::move(websocket)), _supervisor(std::move(supervisor)) {}

protected:
    std::weak_ptr<SupervisorWebsocket> _websocket;
    std::weak_ptr<Supervisor> _supervisor;
};

}  // namespace qel::supervisor::ws
