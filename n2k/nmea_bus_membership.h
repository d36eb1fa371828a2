// The daemon as a node of the NMEA 2000 network: its ISO NAME, and the claim and defence of its
// source address. The claim procedure itself is AddressClaimStateMachine; this class runs it on
// the clock, turns its output into address claims sent through the bus interface, and answers
// the link commands for address claims and commanded addresses.
//
// The node's heartbeat, product information and PGN lists and the service-provider checks of
// the periodic run join this class with their own commands.
#pragma once

#include "base/isystem_time.h"
#include "base/product_info.h"
#include "base/time_stamp.h"
#include "n2k/address_claim_state_machine.h"
#include "n2k/iso_name.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace qel::core {
class ICommunicator;
class ServiceProvider;
class ProductionData;
namespace n2k {
class NmeaAddressClaim;
class NmeaIsoCommandedAddress;
}  // namespace n2k
}  // namespace qel::core

namespace qel::n2k {

class NmeaBusMembership {
public:
    // Without a clock the steady clock is used; tests give a fake one.
    explicit NmeaBusMembership(std::shared_ptr<const base::ISystemTime> clock = nullptr);

    // Keeps the collaborators and computes the own NAME from the production data.
    void Init(std::weak_ptr<core::ICommunicator> communicator, std::weak_ptr<core::ServiceProvider> serviceProvider,
              std::weak_ptr<core::ProductionData> productionData, const base::ProductInfo& productInfo);
    void Stop();

    // The periodic run (every 20 ms while the CAN link runs): one step of the address claim, then
    // the service provider's probe and one sync request from its queue.
    void PeriodicChecks();
    // Claims the current address once more.
    void SendAddressClaim();

    // The link command for PGN 60928: another node's claim.
    void OnAddressClaim(const core::n2k::NmeaAddressClaim& claim);
    // The link command for PGN 65240.
    void OnCommandedAddress(const core::n2k::NmeaIsoCommandedAddress& command);

    uint8_t GetSourceAddress() const { return _claim.GetAddress(); }
    bool IsAddressClaimed() const { return _claim.IsClaimed(); }
    AddressClaimState GetClaimState() const { return _claim.GetState(); }
    const IsoName& GetIsoName() const { return _isoName; }
    void SetIsoName(const IsoName& name) { _isoName = name; }
    const base::ProductInfo& GetProductInfo() const { return _productInfo; }
    const std::weak_ptr<core::ServiceProvider>& GetServiceProvider() const { return _serviceProvider; }
    const std::weak_ptr<core::ProductionData>& GetProductionData() const { return _productionData; }

private:
    std::chrono::steady_clock::time_point _Now() const;
    // Sends one address claim per entry of a step's output.
    void _Send(const AddressClaimStateMachine::Output& output);

    std::weak_ptr<core::ICommunicator> _communicator;
    std::weak_ptr<core::ServiceProvider> _serviceProvider;
    std::weak_ptr<core::ProductionData> _productionData;
    IsoName _isoName;
    base::ProductInfo _productInfo;
    // The time of the last claim: written with every claim, and moved on by the send path to the
    // moment the claim leaves the send queue.
    std::shared_ptr<base::TimeStamp> _claimTime = std::make_shared<base::TimeStamp>();
    AddressClaimStateMachine _claim{_claimTime};
    std::shared_ptr<const base::ISystemTime> _clock;
};

}  // namespace qel::n2k
