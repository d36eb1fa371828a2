// The supervisor's busy mode as the long administration tasks use it: a task starts only from
// DEFAULT, sets its own mode while it runs and DEFAULT again when it ends. Setting the mode also
// announces it to every administration client.
#pragma once

#include "supervisor/supervisor_mode.h"

namespace qel::supervisor {

class ISupervisorMode {
public:
    virtual ~ISupervisorMode() = default;
    virtual SupervisorMode GetMode() const = 0;
    virtual void SetMode(SupervisorMode mode) = 0;
};

}  // namespace qel::supervisor
