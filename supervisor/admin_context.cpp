/*
 * Restores DEFAULT mode at scope end; a std::exception from SetMode is logged, as leaving the
 * destructor would terminate.
 */
#include "supervisor/admin_context.h"

#include <easylogging++.h>

#include <exception>

namespace qel::supervisor {

ModeScope::~ModeScope() {
    try {
        _context.SetMode(SupervisorMode::DEFAULT);
    } catch (const std::exception& error) {
        LOG(ERROR) << "Could not set the mode back to DEFAULT: " << error.what();
    }
}

}  // namespace qel::supervisor
