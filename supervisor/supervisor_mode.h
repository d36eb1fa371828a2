// The supervisor's busy state. A long administration task runs only from DEFAULT, sets its own mode
// while it runs and DEFAULT again when it ends; every change is announced to every client.
#pragma once

#include <cstdint>

namespace qel::supervisor {

enum class SupervisorMode : uint8_t {
    DEFAULT = 0,
    UPGRADING_GRAPHICS = 1,
    CHANGING_WIFI_SETTINGS = 2,
    UPDATING_FIRMWARE = 3,
    RUNNING_CONFIGURATION = 4,
    CHANGE_ETHERNET_SETTINGS = 5,
};

// The log line of a change to `mode`. RUNNING_CONFIGURATION has no text of its own and, like any
// value outside the enumeration, logs as an unknown mode.
inline const char* ModeSwitchText(SupervisorMode mode) {
    switch (mode) {
        case SupervisorMode::DEFAULT:
            return "Switching mode to DEFAULT";
        case SupervisorMode::UPGRADING_GRAPHICS:
            return "Switching mode to UPGRADING_GRAPHICS";
        case SupervisorMode::CHANGING_WIFI_SETTINGS:
            return "Switching mode to CHANGING_WIFI_SETTINGS";
        case SupervisorMode::UPDATING_FIRMWARE:
            return "Switching mode to UPDATING_FIRMWARE";
        case SupervisorMode::CHANGE_ETHERNET_SETTINGS:
            return "Switching mode to CHANGE_ETHERNET_SETTINGS";
        default:
            return "Switching mode to unknown mode.";
    }
}

}  // namespace qel::supervisor
