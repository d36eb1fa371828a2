// ClientControlCmdMessage (0x70) carries the daemon's orders to the pages; one a page sends is read and dropped.
#pragma once

#include "core/ws/client_control_cmd_message.h"
#include "core/ws/parse_only_command.h"

namespace qel::core::ws {

class ClientControlCmdCommand : public ParseOnlyCommand<ClientControlCmdMessage> {};

}  // namespace qel::core::ws
