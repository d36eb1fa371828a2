// SyncCmd (0x40): known to the protocol but never acted upon; it cannot be read and is dropped.
#pragma once

#include "core/ws/sync_cmd.h"
#include "core/ws/parse_only_command.h"

namespace qel::core::ws {

class SyncCmdCommand : public ParseOnlyCommand<SyncCmd> {};

}  // namespace qel::core::ws
