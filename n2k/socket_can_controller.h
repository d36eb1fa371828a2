// The CAN controller through libsocketcan (netlink).
//
// A virtual interface (vcan, vxcan) has no CAN link data: it refuses bit-rate and restart
// settings and cannot report a bus state. For such an interface the settings are kept here and
// taken as done, and the bus state reads as error active, so that the link runs on it as it does
// on a real controller. Starting and stopping (interface up and down) go to the kernel for both.
#pragma once

#include "n2k/ican_controller.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace qel::n2k {

class SocketCanController : public ICanController {
public:
    int Start(const std::string& interfaceName) override;
    int Stop(const std::string& interfaceName) override;
    int SetBitrate(const std::string& interfaceName, uint32_t bitrate) override;
    int SetBitrateSamplePoint(const std::string& interfaceName, uint32_t bitrate, uint32_t samplePoint) override;
    int SetRestartMs(const std::string& interfaceName, uint32_t restartMs) override;
    int GetRestartMs(const std::string& interfaceName, uint32_t& restartMs) override;
    int GetState(const std::string& interfaceName, int& state) override;
    int GetBitTiming(const std::string& interfaceName, uint32_t& bitrate, uint32_t& samplePoint) override;
    int GetErrorCounters(const std::string& interfaceName, uint16_t& txErrors, uint16_t& rxErrors) override;
    bool HasBitTiming(const std::string& interfaceName) override;
    int IsUp(const std::string& interfaceName, bool& up) override;

    // The kernel's link kind of the interface ("can" for a CAN controller, "vcan", ...); empty when
    // the interface does not exist or has no kind.
    static std::string GetLinkKind(const std::string& interfaceName);

private:
    // Settings of an interface without CAN link data, as they were given.
    struct VirtualSettings {
        uint32_t bitrate = 0;
        uint32_t samplePoint = 0;
        uint32_t restartMs = 0;
    };

    // True for a CAN controller (link kind "can"); otherwise logs once per interface that its
    // controller settings are emulated.
    bool _HasLinkData(const std::string& interfaceName);

    std::map<std::string, VirtualSettings> _virtualSettings;
    std::set<std::string> _reportedVirtual;
};

}  // namespace qel::n2k
