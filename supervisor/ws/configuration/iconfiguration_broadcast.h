// What the configuration features send to the administration page: configuration messages (code
// 0x80: upload replies and net-list transfer status) and unit information messages (code 0x90:
// one bus module's bootloader details), each to every connected client. The payload is the
// message's whole JSON object; the administration server adds the type code.
#pragma once

#include <nlohmann/json.hpp>

namespace qel::supervisor::ws {

class IConfigurationBroadcast {
public:
    virtual ~IConfigurationBroadcast() = default;
    virtual void BroadcastConfiguration(const nlohmann::json& payload) = 0;
    virtual void BroadcastUnitInfo(const nlohmann::json& payload) = 0;
};

}  // namespace qel::supervisor::ws
