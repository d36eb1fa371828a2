/*
 * Keeps the latest record of each module under its unitId and tells the pages about channel values
 * and vanished modules. A report stores the record, then sends the one channel it concerns. The
 * cyclic check first drops all modules if the configuration checksum has changed, then ages the
 * rest: each pass derives a fresh state from the record's timeStamp and compares it with
 * previousState, which carries the last pass's result. Websocket and service provider are held
 * weakly, and work that needs them is skipped once they are gone.
 */
#include "core/ws/arvelo_io_status_service.h"

#include <easylogging++.h>

#include <algorithm>
#include <utility>

#include "base/scope_time_logger.h"
#include "core/arvelo_device.h"
#include "core/icommunicator.h"
#include "core/n2k/arvelo_bootloading_message.h"
#include "core/n2k/arvelo_mfd_network_management.h"
#include "core/service_provider.h"
#include "core/ws/channel_info.h"
#include "core/ws/channel_info_device_gone.h"
#include "core/ws/iwebsocket.h"

namespace qel::core::ws {

ArveloIoStatusService::ArveloIoStatusService(std::weak_ptr<IWebsocket> websocket,
                                             std::weak_ptr<ServiceProvider> serviceProvider,
                                             std::shared_ptr<ICommunicator> communicator,
                                             std::shared_ptr<base::ISystemTime> systemTime)
    : _websocket(std::move(websocket)),
      _serviceProvider(std::move(serviceProvider)),
      _communicator(std::move(communicator)),
      _systemTime(std::move(systemTime)) {
    // The parameter has been moved from by now, so the member is locked. Starting with the current
    // checksum keeps the first cyclic check from resetting without a change.
    if (const std::shared_ptr<ServiceProvider> provider = _serviceProvider.lock()) {
        _configurationChecksum = provider->GetConfigurationChecksum();
    }
}

void ArveloIoStatusService::CyclicCheck() {
    // The checksum goes first, so that after a change the validation finds no modules of the old
    // configuration to age or report.
    _CheckServiceProviderChanged();
    _ValidationLoop();
}

void ArveloIoStatusService::ProcessIoStatusReport(std::shared_ptr<ArveloDevice> device, uint8_t channelNumber) {
    if (!device) {
        LOG(ERROR) << "Input/output status report without a module record; dropped";
        return;
    }
    // Channels count from 0, so kChannelCount itself is already out of range. _CreateChannelInfo
    // indexes without a check and relies on this one.
    if (channelNumber >= ArveloDevice::kChannelCount) {
        LOG(WARNING) << "Input/output status report of arvId " << static_cast<int>(device->unitId) << " for channel "
                     << static_cast<int>(channelNumber) << ", beyond the module's " << ArveloDevice::kChannelCount
                     << " channels; dropped";
        return;
    }
    // Storing comes first because it may send a device-gone notice for this unitId, which has to
    // precede the new channel value.
    _AddDevice(device);
    _SendChannelInfo(_CreateChannelInfo(*device, channelNumber), nullptr);
}

void ArveloIoStatusService::SendAllChannelInfo(std::shared_ptr<Subscriber> subscriber) {
    for (const auto& [arveloId, device] : _devices) {
        // A requested module has missed one check but has not been reported gone, so its channels
        // are still sent.
        if (device->state != ArveloDevice::kStateActive && device->state != ArveloDevice::kStateRequested) {
            continue;
        }
        for (size_t channel = 0; channel < ArveloDevice::kChannelCount; ++channel) {
            // Channels with status 0 are left out here, whereas a single report passes them on.
            if (device->channels[channel].status != 0) {
                _SendChannelInfo(_CreateChannelInfo(*device, static_cast<uint8_t>(channel)), subscriber);
            }
        }
    }
}

void ArveloIoStatusService::_CheckServiceProviderChanged() {
    const std::shared_ptr<ServiceProvider> provider = _serviceProvider.lock();
    if (!provider) {
        return;
    }
    const uint32_t checksum = provider->GetConfigurationChecksum();
    if (checksum != _configurationChecksum) {
        Reset(checksum);
    }
}

void ArveloIoStatusService::Reset(uint32_t configurationChecksum) {
    for (const auto& entry : _devices) {
        // The notices need the map's keys, so they go out before it is cleared.
        _SendDeviceGone(entry.first);
    }
    _devices.clear();
    // Without storing the new value, every later cyclic check would see a change and reset again.
    _configurationChecksum = configurationChecksum;

    LOG(DEBUG) << "Request bootloader";
    if (!_communicator) {
        return;
    }
    // The link layer puts the node's own address in place of the source address.
    std::unique_ptr<n2k::ArveloBootloadingMessage> bootloader = n2k::MakeBootloaderInformationRequest();
    bootloader->sourceAddress = n2k::CanRawMessage::kGlobalAddress;
    _communicator->Send(std::move(bootloader));
    _communicator->Send(n2k::MakeNetworkManagementRequest(n2k::ArveloMfdNetworkManagement::kSyncRequest));
}

void ArveloIoStatusService::_ValidationLoop() {
    base::ScopeTimeLogger timer("ArveloIoStatusService::_ValidationLoop()", 1, _systemTime);
    // Must run before the loop: it overwrites state with active or inactive, while previousState
    // still holds the outcome of the last pass. A module that falls silent thus goes from active
    // to requested in the first pass, to gone in the second and to inactive in the third.
    _ValidateActiveStateDevice();
    for (const auto& [arveloId, device] : _devices) {
        const uint32_t previous = device->previousState;
        const uint32_t current = device->state;
        const bool active = current == ArveloDevice::kStateActive;
        // Kept when no case below chooses otherwise; this is how a silent gone module becomes
        // inactive, without a second notice.
        uint32_t next = current;
        switch (previous) {
            case ArveloDevice::kStateActive:
                if (active) {
                    LOG(DEBUG) << "(Active) Device with arvSA: " << static_cast<int>(arveloId);
                } else {
                    LOG(DEBUG) << "(requested)  No more ping " << static_cast<int>(arveloId);
                    // One silent pass is tolerated; the pages hear nothing until the next one is
                    // silent too.
                    next = ArveloDevice::kStateRequested;
                }
                break;
            case ArveloDevice::kStateInactive:
            case ArveloDevice::kStateGone:
                // A gone module that stays silent just becomes inactive.
                if (active) {
                    LOG(DEBUG) << "Was gone came back.";
                    // The pages were told that this module is gone, so its return queues a sync; a
                    // return from requested needs none.
                    _RequestSync(*device);
                } else if (previous == ArveloDevice::kStateInactive) {
                    LOG(DEBUG) << "Device is inactive";
                }
                break;
            case ArveloDevice::kStateRequested:
                if (active) {
                    LOG(DEBUG) << "Device was update after sync";
                    LOG(DEBUG) << "(Active) Device with arvSA: " << static_cast<int>(arveloId);
                } else {
                    LOG(DEBUG) << "(Gone) Was requested and now is gone  ";
                    _SendDeviceGone(arveloId);
                    next = ArveloDevice::kStateGone;
                }
                break;
            default:
                break;
        }
        // Both fields get the result: state for SendAllChannelInfo, previousState because the next
        // pass overwrites state before comparing.
        device->state = next;
        device->previousState = next;
    }
}

void ArveloIoStatusService::_ValidateActiveStateDevice() {
    for (const auto& [arveloId, device] : _devices) {
        if (_GetDeviceIsActive(arveloId)) {
            device->state = ArveloDevice::kStateActive;
            LOG(DEBUG) << "Device is active";
        } else {
            LOG(DEBUG) << "Device is inactive";
            device->state = ArveloDevice::kStateInactive;
        }
    }
}

bool ArveloIoStatusService::_GetDeviceIsActive(uint8_t arveloId) const {
    const std::chrono::steady_clock::time_point now = _systemTime->Now();
    const auto found = _devices.find(arveloId);
    if (found == _devices.end()) {
        LOG(ERROR) << "Time differ did not find arvId: " << static_cast<int>(arveloId);
        return false;
    }
    // A record exactly kActivityWindow old still counts as active. The timeStamp must come from
    // the same clock as _systemTime for the difference to mean anything.
    return now - found->second->timeStamp <= kActivityWindow;
}

void ArveloIoStatusService::_AddDevice(const std::shared_ptr<ArveloDevice>& device) {
    // Indexing creates an empty slot for an unknown unitId, so a module's first report also takes
    // the device-gone branch below.
    std::shared_ptr<ArveloDevice>& slot = _devices[device->unitId];
    if (slot && slot->serialByte == device->serialByte) {
        LOG(DEBUG) << "Same device";
    } else {
        LOG(DEBUG) << "Old Device is gone. Device gone";
        _SendDeviceGone(device->unitId);
    }
    // Replaced even for the same module, so later checks read the state and timeStamp of the
    // record that came with the latest report.
    slot = device;
}

ChannelInfo ArveloIoStatusService::_CreateChannelInfo(const ArveloDevice& device, uint8_t channelNumber) {
    const ArveloDeviceChannel& channel = device.channels[channelNumber];
    ChannelInfo info;
    // The status doubles as the record kind; it is the value that SendAllChannelInfo tests against
    // 0.
    info.recordKind = static_cast<uint8_t>(channel.status);
    info.arveloId = device.unitId;
    info.channelNumber = channelNumber;
    // The copy is bounded by valueBytes alone, so info.status must be at least as long.
    std::copy(channel.valueBytes.begin(), channel.valueBytes.end(), info.status.begin());
    return info;
}

void ArveloIoStatusService::_SendChannelInfo(const ChannelInfo& info, std::shared_ptr<Subscriber> subscriber) {
    if (const std::shared_ptr<IWebsocket> websocket = _websocket.lock()) {
        websocket->SendMessage(info, std::move(subscriber));
    }
}

void ArveloIoStatusService::_SendDeviceGone(uint8_t arveloId) {
    if (const std::shared_ptr<IWebsocket> websocket = _websocket.lock()) {
        ChannelInfoDeviceGone gone;
        gone.messagecmd = ChannelInfoDeviceGone::kCmdDeviceGone;
        gone.arveloId = arveloId;
        websocket->SendMessage(gone);
    }
}

void ArveloIoStatusService::_RequestSync(const ArveloDevice& device) {
    if (const std::shared_ptr<ServiceProvider> provider = _serviceProvider.lock()) {
        // The queue takes the module's source address, not the unitId that keys the map.
        provider->AddToSyncQueue(device.sourceAddress);
    }
}

}  // namespace qel::core::ws
