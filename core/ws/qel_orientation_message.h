// QelOrientationMessage (type 0x30, command 6): the versions a page needs to know first; sent on
// every new connection. The texts travel in the extra data, not in the data bytes.
#pragma once

#include "core/ws/ws_base_message.h"

#include <cstdint>
#include <string>

namespace qel::core::ws {

class QelOrientationMessage : public WsBaseMessage {
public:
    static constexpr uint8_t kType = 0x30;
    static constexpr uint8_t kCmd = 6;

    uint8_t GetType() const override { return kType; }

    // The message of this daemon: its web protocol, application and image versions, the major
    // number of the highest target platform version, and the lowest and highest target platform
    // versions.
    static QelOrientationMessage FromProgramVersions();

    std::string protocolVersion;
    std::string applicationSWVersion;
    std::string baseImageVersion;
    std::string targetPlatformVersion;
    std::string targetPlatformVersionMin;
    std::string targetPlatformVersionMax;
};

}  // namespace qel::core::ws
