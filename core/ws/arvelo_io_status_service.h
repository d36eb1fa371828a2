// Follows the switching modules through their input/output status reports and keeps the pages
// informed:
// - every channel of a report goes to every page as a ChannelInfo;
// - every 15 s (CyclicCheck) each module is judged active (a report within the last 65 s) or not;
//   a module that falls silent is requested after one silent check, declared gone to the pages at
//   the next one and inactive from then on; a module that reports again after being inactive or
//   gone is put on the service provider's sync queue;
// - a page that subscribes to channel information gets the last known state of every channel of
//   the active and requested modules;
// - when the display bridge announces a new configuration checksum, every module is forgotten
//   (and declared gone) and all modules on the bus are asked to introduce themselves again.
//
// The module records are made and refreshed by the bus commands and shared with them; the service
// writes only their state fields. Loop thread only; nothing is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "base/isystem_time.h"
#include "core/ws/iarvelo_io_status_service.h"

namespace qel::core {
class ICommunicator;
class ServiceProvider;
}  // namespace qel::core

namespace qel::core::ws {

class ChannelInfo;
class IWebsocket;

class ArveloIoStatusService : public IArveloIoStatusService {
public:
    // A module counts as active while its last report is at most this old.
    static constexpr std::chrono::seconds kActivityWindow{65};

    // The stored configuration checksum starts as the service provider's current one (0 without one).
    ArveloIoStatusService(std::weak_ptr<IWebsocket> websocket, std::weak_ptr<ServiceProvider> serviceProvider,
                          std::shared_ptr<ICommunicator> communicator, std::shared_ptr<base::ISystemTime> systemTime);

    // The core's status timer: resets on a new configuration checksum, then judges every module.
    void CyclicCheck();

    // Keeps the module record under its unit id (a record that replaces another with a different
    // serial byte, or fills an empty slot, first declares that unit gone to the pages), then sends
    // the channel's ChannelInfo to every page. A channel number beyond the record's channels is
    // logged and dropped.
    void ProcessIoStatusReport(std::shared_ptr<ArveloDevice> device, uint8_t channelNumber) override;

    // Every reported channel of the active and requested modules, to this page only.
    void SendAllChannelInfo(std::shared_ptr<Subscriber> subscriber) override;

    // The tracked modules by unit id.
    const std::map<uint8_t, std::shared_ptr<ArveloDevice>>& GetDevices() const { return _devices; }

private:
    void _CheckServiceProviderChanged();
    void Reset(uint32_t configurationChecksum);
    void _ValidationLoop();
    void _ValidateActiveStateDevice();
    bool _GetDeviceIsActive(uint8_t arveloId) const;
    void _AddDevice(const std::shared_ptr<ArveloDevice>& device);
    static ChannelInfo _CreateChannelInfo(const ArveloDevice& device, uint8_t channelNumber);
    void _SendChannelInfo(const ChannelInfo& info, std::shared_ptr<Subscriber> subscriber);
    void _SendDeviceGone(uint8_t arveloId);
    // Pushes the module's bus address onto the service provider's sync queue.
    void _RequestSync(const ArveloDevice& device);

    // Ordered by unit id, so that what goes to the pages comes in a stable order.
    std::map<uint8_t, std::shared_ptr<ArveloDevice>> _devices;
    uint32_t _configurationChecksum = 0;
    std::weak_ptr<IWebsocket> _websocket;
    std::weak_ptr<ServiceProvider> _serviceProvider;
    std::shared_ptr<ICommunicator> _communicator;
    std::shared_ptr<base::ISystemTime> _systemTime;
};

}  // namespace qel::core::ws
