// The core's record of whether the bus's service provider (the display bridge's service) is present.
#pragma once

namespace qel::core {

struct CoreServiceProvider {
    bool available = false;  // set and cleared only by the service-provider processor
};

}  // namespace qel::core
