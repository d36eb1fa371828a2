// ChannelInfo (0x20) goes from the daemon to the pages; one a page sends cannot be read and is dropped.
#pragma once

#include "core/ws/channel_info.h"
#include "core/ws/parse_only_command.h"

namespace qel::core::ws {

class ChannelInfoCommand : public ParseOnlyCommand<ChannelInfo> {};

}  // namespace qel::core::ws
