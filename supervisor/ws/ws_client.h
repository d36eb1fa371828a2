// One connected administration client: its connection and whether it has logged in.
#pragma once

#include "supervisor/ws/ws_raw_message.h"

namespace qel::supervisor::ws {

struct WsClient {
    Socket socket;
    bool authenticated = false;
};

}  // namespace qel::supervisor::ws
