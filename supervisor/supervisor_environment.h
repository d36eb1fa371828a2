// Where the supervisor finds its files and which port it serves. On the unit: the paths as they
// are and port 3001. For runs off the unit (tests, a developer's machine) two environment
// variables move them, so that nothing under /etc or /var is touched and no root is needed:
//   QEL_SUPERVISOR_ROOT  a directory put in front of every absolute path the supervisor uses;
//   QEL_SUPERVISOR_PORT  the WebSocket port, 0 for any free one (the port is logged);
//   QEL_SUPERVISOR_QEL_TARGET  where the main daemon's internal API is reached (host:port).
#pragma once

#include <cstdint>
#include <string>

#include "supervisor/supervisor_constants.h"

namespace qel::supervisor {

struct SupervisorEnvironment {
    std::string root;
    uint16_t port;
    // The port variable's text when it is set but not a port number (the default port is used).
    std::string invalidPort;
    std::string qelTarget = kQelInternalApiTarget;

    // `absolute` below the root.
    std::string Path(const std::string& absolute) const { return root + absolute; }

    // Read from the process environment once; safe before main runs.
    static const SupervisorEnvironment& Get();
    // From the two values (null: not set).
    static SupervisorEnvironment From(const char* root, const char* port);
};

}  // namespace qel::supervisor
