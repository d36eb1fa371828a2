#include "n2k/nmea_bus_membership.h"

#include "base/system_time_provider.h"
#include "base/uv/loop.h"
#include "base/uv/timer.h"
#include "core/icommunicator.h"
#include "core/n2k/nmea_address_claim.h"
#include "core/n2k/nmea_group_function.h"
#include "core/n2k/nmea_iso_commanded_address.h"
#include "core/production_data.h"
#include "core/service_provider.h"
#include "core/ws/web_versions.h"
#include "n2k/arvelo_mfd_network_management_command.h"
#include "n2k/communicator.h"

#include <easylogging++.h>

#include <algorithm>
#include <string>
#include <utility>

namespace qel::n2k {

namespace {

constexpr uint16_t kNmea2000Version = 2100;
constexpr uint8_t kCertificationLevel = 2;
constexpr uint8_t kClass2CanState = 3;
constexpr size_t kMaxTextLength = core::n2k::NmeaProductInformation::kTextSize - 1;

// At most 31 characters, a zero byte after them and 0xFF in the rest of the field.
core::n2k::NmeaProductInformation::Text ProductText(const std::string& text) {
    core::n2k::NmeaProductInformation::Text field;
    field.fill(0xFF);
    const size_t length = std::min(text.size(), kMaxTextLength);
    std::copy_n(text.begin(), length, field.begin());
    field[length] = 0;
    return field;
}

}  // namespace

// What the link and the core's commands send and take (the message handler's receive classes
// that a command handles); the heartbeat is taken off the bus but nothing uses it.
const std::vector<uint32_t> NmeaBusMembership::kTransmitPgns = {60928,  59904, 59392, 126464, 126996, 126998, 126208,
                                                                126720, 60416, 60160, 126993, 126984};
const std::vector<uint32_t> NmeaBusMembership::kReceivePgns = {60928,  59904,  126996, 65240,  126208,
                                                               126720, 60160,  60416,  126983, 126985,
                                                               126986, 127505, 127508};

core::n2k::NmeaProductInformation BuildProductInformation(const std::weak_ptr<core::ProductionData>& productionData,
                                                          const base::ProductInfo& productInfo,
                                                          const base::SemanticVersion& imageVersion) {
    core::n2k::NmeaProductInformation record;
    const std::shared_ptr<core::ProductionData> production = productionData.lock();
    if (!production) {
        return record;
    }
    record.nmea2000Version = kNmea2000Version;
    record.productCode = productInfo.nmeaManufacturersProductCode;
    record.modelId = ProductText(productInfo.name);
    record.softwareVersionCode = ProductText("Ver:" + imageVersion.ToString());
    record.modelVersion = ProductText("100");
    record.modelSerialCode = ProductText(std::to_string(production->serialNumber));
    record.certificationLevel = kCertificationLevel;
    record.loadEquivalency = productInfo.loadEquivalenceNumber;
    return record;
}

core::n2k::NmeaProductInformation BuildProductInformation(const std::weak_ptr<core::ProductionData>& productionData,
                                                          const base::ProductInfo& productInfo) {
    return BuildProductInformation(productionData, productInfo, core::ws::BaseImageVersion());
}

uint8_t HeartbeatControllerState(CanErrorState state) {
    switch (state) {
        case CanErrorState::None:
            return 0;
        case CanErrorState::ErrorWarning:
        case CanErrorState::ErrorPassive:
            return 1;
        case CanErrorState::BusOff:
            return 2;
        default:
            return 3;
    }
}

NmeaBusMembership::NmeaBusMembership(std::shared_ptr<const base::ISystemTime> clock)
    : _clock(clock ? std::move(clock) : std::make_shared<base::SystemTimeProvider>()) {}

NmeaBusMembership::~NmeaBusMembership() {
    _CloseHeartbeatTimer();
}

void NmeaBusMembership::Init(std::weak_ptr<core::ICommunicator> communicator,
                             std::weak_ptr<core::ServiceProvider> serviceProvider,
                             std::weak_ptr<core::ProductionData> productionData, const base::ProductInfo& productInfo) {
    _communicator = std::move(communicator);
    _serviceProvider = std::move(serviceProvider);
    _productionData = std::move(productionData);
    _isoName = GetOwnIsoName(_productionData);
    _productInfo = productInfo;
    _productInformation = BuildProductInformation(_productionData, productInfo);
    _claimTime->Set(std::chrono::steady_clock::time_point{});

    // The claim procedure runs from the communicator's periodic tick; the heartbeat has a timer.
    _CloseHeartbeatTimer();
    _nextHeartbeat = _Now() + kHeartbeatFirst;
    _heartbeatTimer = base::uv::Loop::GetDefault()->Resource<base::uv::Timer>();
    if (_heartbeatTimer) {
        _heartbeatTimer->OnTimer([this] { OnHeartbeatTimer(); });
        _heartbeatTimer->Start(kHeartbeatFirst);
    }
}

void NmeaBusMembership::Stop() {
    _CloseHeartbeatTimer();
}

void NmeaBusMembership::_CloseHeartbeatTimer() {
    if (!_heartbeatTimer) {
        return;
    }
    _heartbeatTimer->Stop();
    if (!_heartbeatTimer->Closing()) {
        _heartbeatTimer->Close();
    }
    _heartbeatTimer.reset();
}

void NmeaBusMembership::OnHeartbeatTimer() {
    const std::chrono::steady_clock::time_point now = _Now();
    if (now + std::chrono::milliseconds(1) >= _nextHeartbeat) {
        _SendHeartbeat();
        _nextHeartbeat += kHeartbeatInterval;
        if (_nextHeartbeat <= now) {
            // The loop was held for longer than an interval: one heartbeat, not a burst.
            _nextHeartbeat = now + kHeartbeatInterval;
        }
    }
    if (_heartbeatTimer && !_heartbeatTimer->Closing()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(_nextHeartbeat - now);
        _heartbeatTimer->Start(std::max(wait, std::chrono::milliseconds(0)));
    }
}

void NmeaBusMembership::_SendHeartbeat() {
    const std::shared_ptr<core::ICommunicator> communicator = _communicator.lock();
    if (!communicator) {
        return;
    }
    const auto link = std::dynamic_pointer_cast<Communicator>(communicator);
    auto heartbeat = std::make_unique<core::n2k::NmeaHeartbeat>();
    heartbeat->destinationAddress = core::n2k::CanRawMessage::kGlobalAddress;
    heartbeat->transmitInterval = kHeartbeatIntervalMs;
    heartbeat->sequenceCounter = _heartbeatSequence++;
    heartbeat->class1CanState = HeartbeatControllerState(link ? link->GetCanErrorState() : CanErrorState::Stopped);
    heartbeat->class2CanState = kClass2CanState;
    heartbeat->equipmentStatus = 0;
    communicator->Send(std::move(heartbeat));
}

void NmeaBusMembership::SendTransmitPgnList(uint8_t destination, uint32_t transferMethod) {
    _SendPgnList(core::n2k::NmeaPgnListGroupFunction::kTransmitList, kTransmitPgns, destination, transferMethod);
}

void NmeaBusMembership::SendReceivePgnList(uint8_t destination, uint32_t transferMethod) {
    _SendPgnList(core::n2k::NmeaPgnListGroupFunction::kReceiveList, kReceivePgns, destination, transferMethod);
}

void NmeaBusMembership::_SendPgnList(uint8_t functionCode, const std::vector<uint32_t>& pgns, uint8_t destination,
                                     uint32_t transferMethod) {
    auto list = std::make_unique<core::n2k::NmeaPgnListGroupFunction>();
    list->destinationAddress = destination;
    list->transferMethod =
        transferMethod == core::n2k::CanRawMessage::kSingleFrame ? core::n2k::CanRawMessage::kFastPacket : transferMethod;
    list->functionCode = functionCode;
    list->pgnList = pgns;
    if (const std::shared_ptr<core::ICommunicator> communicator = _communicator.lock()) {
        communicator->Send(std::move(list));
    }
}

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
