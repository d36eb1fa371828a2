// MfdStatus (0x10) goes from the daemon to the pages; one a page sends cannot be read and is dropped.
#pragma once

#include "core/ws/mfd_status.h"
#include "core/ws/parse_only_command.h"

namespace qel::core::ws {

class MfdStatusCommand : public ParseOnlyCommand<MfdStatus> {};

}  // namespace qel::core::ws
