// The core's record of who is on the bus and of the switching system's display bridge (the bus's
// service provider):
// - the bus devices by source address, filled by the bus commands for address claims and product
//   information;
// - the bridge's last announcement: its address, its unit byte, its configuration checksum and
//   whether it has been seen since start;
// - the queue of bus addresses that are to receive a sync request (network management sub-id 18),
//   which the link layer's periodic run empties one address at a time;
// - a once-a-second probe that walks the addresses 0 to 252 and asks every claimed device that has
//   not sent its product information for it.
//
// Everything runs on the loop thread (link-layer timers and receive pump, bus commands, web side);
// nothing is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "base/isystem_time.h"
#include "core/nmea_device.h"

namespace qel::core {

class ICommunicator;

namespace gateway {
class IQelCoreApiAdapter;
}  // namespace gateway

class ServiceProvider {
public:
    using DeviceMap = std::map<uint8_t, NmeaDevice>;
    using SyncQueue = std::deque<uint8_t>;

    static constexpr uint8_t kLastProbedAddress = 252;
    static constexpr std::chrono::seconds kProbeInterval{1};

    // communicator: sends the product-information requests; coreAdapter: the bus side of the core
    // gateway, which posts the announcements. Without a clock the steady clock is used.
    ServiceProvider(std::weak_ptr<ICommunicator> communicator, std::weak_ptr<gateway::IQelCoreApiAdapter> coreAdapter,
                    std::shared_ptr<const base::ISystemTime> clock = nullptr);

    // A service-available announcement of the display bridge (network management sub-id 1). Posts
    // a ServiceProviderMessage on every announcement, before the stored state changes; a new
    // checksum empties the switching-module record of every device (the modules are learnt again).
    void CreateServiceProviderMessage(uint8_t sourceAddress, uint8_t sourceUnit, uint32_t configurationChecksum,
                                      uint8_t serviceByte);
    // The probe; called from every periodic run of the link layer, does its work at most once a second.
    void CyclicCheck();

    // The addresses waiting for a sync request, oldest first.
    SyncQueue& GetSyncQueue() { return _syncQueue; }
    // Appends the address, also when it is already queued.
    void AddToSyncQueue(uint8_t address);

    uint8_t GetServiceProviderAddress() const { return _serviceProviderAddress; }
    uint8_t GetServiceProviderUnit() const { return _serviceProviderUnit; }
    uint32_t GetConfigurationChecksum() const { return _configurationChecksum; }
    // An announcement has been received since start.
    bool IsServiceAvailable() const { return _serviceAvailable; }

    DeviceMap& GetDevices() { return _devices; }
    const DeviceMap& GetDevices() const { return _devices; }
    // The record of the address; a missing one is made (the address and the last-seen time set,
    // everything else zero or empty).
    NmeaDevice& GetOrCreateDevice(uint8_t address);

    // The next address the probe looks at.
    uint8_t GetProbeAddress() const { return _probeAddress; }

private:
    DeviceMap _devices;
    std::weak_ptr<ICommunicator> _communicator;
    std::weak_ptr<gateway::IQelCoreApiAdapter> _coreAdapter;
    uint8_t _serviceProviderAddress = 0;
    uint8_t _serviceProviderUnit = 0;
    uint32_t _configurationChecksum = 0;
    std::chrono::steady_clock::time_point _lastProbeTime;
    SyncQueue _syncQueue;
    uint8_t _probeAddress = 0;
    bool _serviceAvailable = false;
    std::shared_ptr<const base::ISystemTime> _clock;
};

}  // namespace qel::core
