#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// One service detail entry of the bridge's network-management message, carried unchanged.
struct SoftSwitchServiceDetail {
    uint16_t id = 0;
    uint8_t length = 0;  // entry length on the bus, counting its length byte
    uint8_t entryByte1 = 0;
    uint8_t entryByte2 = 0;
    uint16_t entryWord = 0;
    uint32_t entryValue = 0;
    uint8_t textLength = 0;  // text length as announced on the bus
    std::string text;
};

// The bridge's detailed service information (network management, sub-id 4), as received.
class SoftSwitchDetailsServiceAvailableInfo : public IQelCoreMessage {
public:
    SoftSwitchDetailsServiceAvailableInfo() = default;
    SoftSwitchDetailsServiceAvailableInfo(const SoftSwitchDetailsServiceAvailableInfo&) = default;
    SoftSwitchDetailsServiceAvailableInfo(SoftSwitchDetailsServiceAvailableInfo&&) = default;
    SoftSwitchDetailsServiceAvailableInfo& operator=(const SoftSwitchDetailsServiceAvailableInfo&) = default;
    SoftSwitchDetailsServiceAvailableInfo& operator=(SoftSwitchDetailsServiceAvailableInfo&&) = default;
    ~SoftSwitchDetailsServiceAvailableInfo() override;

    uint16_t serviceField = 0;
    std::vector<SoftSwitchServiceDetail> details;
};

}  // namespace qel::base::gateway::messages
