/*
 * Tracks the bus devices and the bridge's latest announcement, and asks devices for missing
 * product information. An announcement is first passed on to the core and then stored, while
 * CyclicCheck runs on its own path, driven by repeated calls; the two share the device map. The
 * communicator and the adapter are held weakly, so each use locks the pointer and skips the
 * sending when the object is gone.
 */
#include "core/service_provider.h"

#include <easylogging++.h>

#include <utility>

#include "base/gateway/service_provider_message.h"
#include "base/system_time_provider.h"
#include "core/gateway/iqel_core_api_adapter.h"
#include "core/icommunicator.h"
#include "core/n2k/nmea_iso_request.h"

namespace qel::core {

namespace {

constexpr uint32_t kProductInformationPgn = 126996;

}  // namespace

ServiceProvider::ServiceProvider(std::weak_ptr<ICommunicator> communicator,
                                 std::weak_ptr<gateway::IQelCoreApiAdapter> coreAdapter,
                                 std::shared_ptr<const base::ISystemTime> clock)
    : _communicator(std::move(communicator)),
      _coreAdapter(std::move(coreAdapter)),
      _clock(clock ? std::move(clock) : std::make_shared<base::SystemTimeProvider>()) {
    // Set in the body because _clock is declared after _lastProbeTime and so does not exist yet
    // when that member is initialised. Starting from now makes the first probe wait out an
    // interval.
    _lastProbeTime = _clock->Now();
}

void ServiceProvider::CreateServiceProviderMessage(uint8_t sourceAddress, uint8_t sourceUnit,
                                                   uint32_t configurationChecksum, uint8_t serviceByte) {
    // Every announcement goes to the core, changed or not: it is also the bridge's heartbeat, and
    // the core's service-provider processor decides what a change means.
    auto message = std::make_shared<base::gateway::messages::ServiceProviderMessage>();
    message->available = true;
    message->configurationChecksum = configurationChecksum;
    message->sourceUnit = sourceUnit;
    message->sourceAddress = sourceAddress;
    message->serviceByte = serviceByte;
    if (const std::shared_ptr<gateway::IQelCoreApiAdapter> adapter = _coreAdapter.lock()) {
        adapter->SendToCore(std::move(message));
    }

    _serviceAvailable = true;
    _serviceProviderAddress = sourceAddress;
    _serviceProviderUnit = sourceUnit;
    if (configurationChecksum != _configurationChecksum) {
        _configurationChecksum = configurationChecksum;
        // A new configuration may put other modules behind the addresses.
        for (auto& entry : _devices) {
            entry.second.arveloDevice.reset();
        }
    }
}

void ServiceProvider::CyclicCheck() {
    const std::chrono::steady_clock::time_point now = _clock->Now();
    if (now - _lastProbeTime <= kProbeInterval) {
        return;
    }
    // Taken before the communicator is checked: without one the turn is used up, but _probeAddress
    // stays and the walk resumes there.
    _lastProbeTime = now;
    const std::shared_ptr<ICommunicator> communicator = _communicator.lock();
    if (!communicator) {
        return;
    }
    // Creates a record even for an unclaimed address, so a full round leaves entries for 0 to 252;
    // a record alone does not prove that a device is present.
    const NmeaDevice& device = GetOrCreateDevice(_probeAddress);
    if (device.claimed && !device.productInformationReceived) {
        LOG(TRACE) << "Sending iso request for Product Information to destination id: "
                   << static_cast<unsigned>(_probeAddress);
        auto request = std::make_unique<n2k::NmeaIsoRequest>();
        request->requestedPgn = kProductInformationPgn;
        request->destinationAddress = _probeAddress;
        communicator->Send(std::move(request));
    }
    // 251 moves on to 252, and 252 wraps to 0. A device that stays silent is asked again in the
    // next round.
    _probeAddress = _probeAddress >= kLastProbedAddress ? 0 : static_cast<uint8_t>(_probeAddress + 1);
}

void ServiceProvider::AddToSyncQueue(uint8_t address) {
    _syncQueue.push_back(address);
}

NmeaDevice& ServiceProvider::GetOrCreateDevice(uint8_t address) {
    auto found = _devices.find(address);
    if (found == _devices.end()) {
        NmeaDevice device;
        device.address = address;
        device.lastSeen = _clock->Now();
        found = _devices.emplace(address, std::move(device)).first;
    }
    return found->second;
}

}  // namespace qel::core
