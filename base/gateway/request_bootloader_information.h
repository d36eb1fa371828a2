/*
 * Carries a single target address, with the value for all modules as its default.
 */
#pragma once

#include <cstdint>

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// Asks modules for their bootloader information (internal API).
class RequestBootloaderInformation : public IQelCoreMessage {
public:
    RequestBootloaderInformation() = default;
    RequestBootloaderInformation(const RequestBootloaderInformation&) = default;
    RequestBootloaderInformation(RequestBootloaderInformation&&) = default;
    RequestBootloaderInformation& operator=(const RequestBootloaderInformation&) = default;
    RequestBootloaderInformation& operator=(RequestBootloaderInformation&&) = default;
    ~RequestBootloaderInformation() override;

    // A sender that leaves this untouched therefore addresses every module; to reach just one, set
    // that module's address.
    uint8_t address = 255;  // 255 asks every module
};

}  // namespace qel::base::gateway::messages
