// The daemon as a node of the NMEA 2000 network: its ISO NAME, and the claim and defence of its
// source address. The claim procedure itself is AddressClaimStateMachine; this class runs it on
// the clock, turns its output into address claims sent through the bus interface, and answers
// the link commands for address claims and commanded addresses.
//
// It also keeps what the node says about itself: the heartbeat (every 60 s, from 100 ms after
// Init, independent of the claim and of the CAN link), the product information record built once
// at Init, and the transmit and receive PGN lists. The send path discards all of them while the
// own address is not claimed.
#pragma once

#include "base/isystem_time.h"
#include "base/product_info.h"
#include "base/semantic_version.h"
#include "base/time_stamp.h"
#include "core/n2k/nmea_node_information.h"
#include "n2k/address_claim_state_machine.h"
#include "n2k/can_handler.h"
#include "n2k/iso_name.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace qel::base::uv {
class Timer;
}  // namespace qel::base::uv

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

// The product information record of the own node: NMEA 2000 version 2100, the product code, model
// name and load equivalency of the product information, "Ver:" and the image version, model
// version "100", the production serial number in decimal, certification level 2. Each text holds
// at most 31 characters, a zero byte and 0xFF fill. All zero when the production data is gone.
core::n2k::NmeaProductInformation BuildProductInformation(const std::weak_ptr<core::ProductionData>& productionData,
                                                          const base::ProductInfo& productInfo,
                                                          const base::SemanticVersion& imageVersion);
// The same with the image version read at start-up.
core::n2k::NmeaProductInformation BuildProductInformation(const std::weak_ptr<core::ProductionData>& productionData,
                                                          const base::ProductInfo& productInfo);

// The heartbeat's class 1 CAN state for the CAN handler's error state: 0 error active, 1 warning or
// error passive, 2 bus-off, 3 stopped or failed.
uint8_t HeartbeatControllerState(CanErrorState state);

class NmeaBusMembership {
public:
    static constexpr uint16_t kHeartbeatIntervalMs = 60000;
    static constexpr std::chrono::milliseconds kHeartbeatFirst{100};
    static constexpr std::chrono::milliseconds kHeartbeatInterval{kHeartbeatIntervalMs};
    // The PGNs the node sends and receives, as its PGN lists give them.
    static const std::vector<uint32_t> kTransmitPgns;
    static const std::vector<uint32_t> kReceivePgns;

    // Without a clock the steady clock is used; tests give a fake one.
    explicit NmeaBusMembership(std::shared_ptr<const base::ISystemTime> clock = nullptr);
    ~NmeaBusMembership();
    NmeaBusMembership(const NmeaBusMembership&) = delete;
    NmeaBusMembership& operator=(const NmeaBusMembership&) = delete;

    // Keeps the collaborators, computes the own NAME and the product information record from the
    // production data, and starts the heartbeat timer on the default loop.
    void Init(std::weak_ptr<core::ICommunicator> communicator, std::weak_ptr<core::ServiceProvider> serviceProvider,
              std::weak_ptr<core::ProductionData> productionData, const base::ProductInfo& productInfo);
    // Stops and closes the heartbeat timer.
    void Stop();

    // The heartbeat timer's handler: sends the heartbeat when it is due by the clock (within 1 ms)
    // and arms the timer for the next one. Tests call it directly with a fake clock.
    void OnHeartbeatTimer();
    // When the next heartbeat is due.
    std::chrono::steady_clock::time_point GetNextHeartbeat() const { return _nextHeartbeat; }
    uint8_t GetHeartbeatSequence() const { return _heartbeatSequence; }

    // The PGN lists (function codes 0 and 1) to a node. A list does not fit a single frame, so
    // transfer method 0 becomes a fast packet; the others are kept (a request that came through
    // the transport protocol is answered through it).
    void SendTransmitPgnList(uint8_t destination, uint32_t transferMethod);
    void SendReceivePgnList(uint8_t destination, uint32_t transferMethod);
    const core::n2k::NmeaProductInformation& GetProductInformation() const { return _productInformation; }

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
    void _SendHeartbeat();
    void _SendPgnList(uint8_t functionCode, const std::vector<uint32_t>& pgns, uint8_t destination,
                      uint32_t transferMethod);
    void _CloseHeartbeatTimer();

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
    core::n2k::NmeaProductInformation _productInformation;
    uint8_t _heartbeatSequence = 0;
    std::chrono::steady_clock::time_point _nextHeartbeat{};
    std::shared_ptr<base::uv::Timer> _heartbeatTimer;
};

}  // namespace qel::n2k
