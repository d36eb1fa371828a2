// One connected administration client: its connection and whether it has logged in.
#pragma once

#include <chrono>

#include "supervisor/ws/ws_raw_message.h"

namespace qel::supervisor::ws {

struct WsClient {
    Socket socket;
    bool authenticated = false;
    // Let in only because the unit had no password (at connection, or by a log-in with the empty
    // password): such a client must log in once a password is set.
    bool openAccess = false;
    // Has been logged in at some time (by a log-in, or let in by an open unit): from then on the
    // connection may send messages of the full size and is never closed for want of a log-in.
    bool loggedInOnce = false;
    std::chrono::steady_clock::time_point connectedAt{};
};

}  // namespace qel::supervisor::ws
