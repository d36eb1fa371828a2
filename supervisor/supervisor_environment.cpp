#include "supervisor/supervisor_environment.h"

#include <cstdlib>

#include "supervisor/supervisor_constants.h"

namespace qel::supervisor {

SupervisorEnvironment SupervisorEnvironment::From(const char* root, const char* port) {
    SupervisorEnvironment environment{root != nullptr ? root : "", kWebsocketPort, ""};
    while (!environment.root.empty() && environment.root.back() == '/') {
        environment.root.pop_back();
    }
    if (port != nullptr) {
        const std::string text(port);
        if (!text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos &&
            std::stoul(text) <= 65535) {
            environment.port = static_cast<uint16_t>(std::stoul(text));
        } else {
            environment.invalidPort = text;
        }
    }
    return environment;
}

const SupervisorEnvironment& SupervisorEnvironment::Get() {
    static const SupervisorEnvironment environment = [] {
        SupervisorEnvironment read = From(std::getenv("QEL_SUPERVISOR_ROOT"), std::getenv("QEL_SUPERVISOR_PORT"));
        if (const char* target = std::getenv("QEL_SUPERVISOR_QEL_TARGET"); target != nullptr && *target != '\0') {
            read.qelTarget = target;
        }
        return read;
    }();
    return environment;
}

}  // namespace qel::supervisor
