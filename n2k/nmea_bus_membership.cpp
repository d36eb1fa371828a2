#include "n2k/nmea_bus_membership.h"

#include "base/system_time_provider.h"
#include "core/icommunicator.h"
#include "core/n2k/nmea_address_claim.h"
#include "core/n2k/nmea_iso_commanded_address.h"
#include "core/service_provider.h"
#include "n2k/arvelo_raymarine_network_management_command.h"
#include "n2k/communicator.h"

#include <easylogging++.h>

#include <utility>

namespace qel::n2k {

NmeaBusMembership::NmeaBusMembership(std::shared_ptr<const base::ISystemTime> clock)
    : _clock(clock ? std::move(clock) : std::make_shared<base::SystemTimeProvider>()) {}

void NmeaBusMembership::Init(std::weak_ptr<core::ICommunicator> communicator,
                             std::weak_ptr<core::ServiceProvider> serviceProvider,
                             std::weak_ptr<core::ProductionData> productionData, const base::ProductInfo& productInfo) {
    _communicator = std::move(communicator);
    _serviceProvider = std::move(serviceProvider);
    _productionData = std::move(productionData);
    _isoName = GetOwnIsoName(_productionData);
    _productInfo = productInfo;
    _claimTime->Set(std::chrono::steady_clock::time_point{});
}

// The claim procedure keeps no timer of its own: it runs from the communicator's periodic tick.
void NmeaBusMembership::Stop() {}

std::chrono::steady_clock::time_point NmeaBusMembership::_Now() const {
    return _clock->Now();
}

void NmeaBusMembership::PeriodicChecks() {
    const auto communicator = std::dynamic_pointer_cast<Communicator>(_communicator.lock());
    if (communicator && !communicator->IsCanRunning()) {
        _claim.OnLinkDown();
        return;
    }
    _Send(_claim.Update(_Now()));
    if (const std::shared_ptr<core::ServiceProvider> serviceProvider = _serviceProvider.lock()) {
        RunServiceProviderChecks(*serviceProvider, _communicator.lock(), IsAddressClaimed());
    }
}

void NmeaBusMembership::SendAddressClaim() {
    _Send(_claim.SendClaim(_Now()));
}

void NmeaBusMembership::_Send(const AddressClaimStateMachine::Output& output) {
    for (const uint8_t address : output.claims) {
        LOG(TRACE) << "Sending address claim: " << static_cast<unsigned>(address);
        const std::shared_ptr<core::ICommunicator> communicator = _communicator.lock();
        if (!communicator) {
            continue;
        }
        auto message = std::make_unique<core::n2k::NmeaAddressClaim>();
        message->identityNumber = _isoName.identityNumber;
        message->manufacturerCode = _isoName.manufacturerCode;
        message->deviceInstance = _isoName.deviceInstance;
        message->deviceFunction = _isoName.deviceFunction;
        message->deviceClass = _isoName.deviceClass;
        message->systemInstance = _isoName.systemInstance;
        message->industryGroup = _isoName.industryGroup;
        message->arbitraryAddressCapable = _isoName.arbitraryAddressCapable != 0;
        message->sourceAddress = address;
        message->destinationAddress = core::n2k::CanRawMessage::kGlobalAddress;
        message->timeStamp = _claimTime;
        communicator->Send(std::move(message));
    }
}

void NmeaBusMembership::OnAddressClaim(const core::n2k::NmeaAddressClaim& claim) {
    _Send(_claim.OnAddressClaim(claim.sourceAddress, GetIsoNameValueOf(claim), GetIsoNameValue(_isoName), _Now()));
}

void NmeaBusMembership::OnCommandedAddress(const core::n2k::NmeaIsoCommandedAddress& command) {
    _Send(_claim.OnCommandedAddress(command.sourceAddress, command.newSourceAddress, GetIsoNameValueOf(command),
                                    GetIsoNameValue(_isoName), _Now()));
}

}  // namespace qel::n2k
