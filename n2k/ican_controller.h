// The CAN controller of one network interface as the link sees it: bringing the interface up and
// down, its bit timing, its automatic restart after bus off, its bus state and error counters.
// SocketCanController does this through libsocketcan; tests give a fake.
#pragma once

#include <cstdint>
#include <string>

namespace qel::n2k {

// The Linux CAN controller states (enum can_state).
enum class CanControllerState : int {
    ErrorActive = 0,
    ErrorWarning = 1,
    ErrorPassive = 2,
    BusOff = 3,
    Stopped = 4,
    Sleeping = 5,
};

class ICanController {
public:
    virtual ~ICanController() = default;

    // Each returns 0 on success and a non-zero value on failure, like libsocketcan.
    virtual int Start(const std::string& interfaceName) = 0;
    virtual int Stop(const std::string& interfaceName) = 0;
    virtual int SetBitrate(const std::string& interfaceName, uint32_t bitrate) = 0;
    // Sample point in tenths of a percent (875 = 87.5 %).
    virtual int SetBitrateSamplePoint(const std::string& interfaceName, uint32_t bitrate, uint32_t samplePoint) = 0;
    virtual int SetRestartMs(const std::string& interfaceName, uint32_t restartMs) = 0;
    virtual int GetRestartMs(const std::string& interfaceName, uint32_t& restartMs) = 0;
    // Negative on failure; state is one of CanControllerState as an int.
    virtual int GetState(const std::string& interfaceName, int& state) = 0;
    virtual int GetBitTiming(const std::string& interfaceName, uint32_t& bitrate, uint32_t& samplePoint) = 0;
    virtual int GetErrorCounters(const std::string& interfaceName, uint16_t& txErrors, uint16_t& rxErrors) = 0;
    // Whether the interface has a bit timing of its own (a virtual interface has none: its bit rate
    // is only noted, and setting it needs no restart).
    virtual bool HasBitTiming(const std::string& /*interfaceName*/) { return true; }
    // Whether the interface is up: 0 and `up` set, or negative when that cannot be told.
    virtual int IsUp(const std::string& /*interfaceName*/, bool& /*up*/) { return -1; }
};

}  // namespace qel::n2k
