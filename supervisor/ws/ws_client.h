// One connected administration client: its connection and whether it has logged in.
#pragma once

#include "supervisor/ws/ws_raw_message.h"

namespace qel::supervisor::ws {

struct WsClient {
    Socket socket;
    bool authenticated = false;
    // Let in only because the unit had no password (at connection, or by a log-in with the empty
    // password): such a client must log in once a password is set.
    bool openAccess = false;
};

}  // namespace qel::supervisor::ws
