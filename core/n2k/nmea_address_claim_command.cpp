/*
 * Records each address claim seen on the bus in the device record of the claiming address. Execute
 * parses the frame, stamps the record, and compares the claimed identity number with the stored
 * one before overwriting it. The outcome decides the record's switching-module part: another
 * manufacturer's claim clears it, a new identity of the maker replaces it through _NewModule, and
 * a repeated claim leaves it alone.
 */
#include "core/n2k/nmea_address_claim_command.h"

#include "core/arvelo_device.h"
#include "core/icommunicator.h"
#include "core/n2k/arvelo_bootloading_message.h"
#include "core/n2k/proprietary_header.h"
#include "core/nmea_device.h"
#include "core/service_provider.h"

#include <chrono>

namespace qel::core::n2k {

namespace {

// Leaves out the identity number: Execute has to compare that with the stored value first, so it
// stores it itself.
void CopyName(const NmeaAddressClaim& claim, NmeaDevice& device) {
    device.manufacturerCode = claim.manufacturerCode;
    device.deviceInstance = claim.deviceInstance;
    device.deviceFunction = claim.deviceFunction;
    device.deviceClass = claim.deviceClass;
    device.systemInstance = claim.systemInstance;
    device.industryGroup = claim.industryGroup;
    device.arbitraryAddressCapable = claim.arbitraryAddressCapable ? 1 : 0;
}

}  // namespace

NmeaAddressClaimCommand::NmeaAddressClaimCommand(std::weak_ptr<ServiceProvider> serviceProvider,
                                                 std::weak_ptr<ICommunicator> communicator)
    : _serviceProvider(std::move(serviceProvider)), _communicator(std::move(communicator)) {}

NmeaAddressClaimCommand::NmeaAddressClaimCommand(std::weak_ptr<ParsingHandler> parsingHandler,
                                                 std::weak_ptr<ServiceProvider> serviceProvider,
                                                 std::weak_ptr<ICommunicator> communicator)
    : BaseMessageCommand(std::move(parsingHandler)),
      _serviceProvider(std::move(serviceProvider)),
      _communicator(std::move(communicator)) {}

void NmeaAddressClaimCommand::Execute(const CanRawMessage& raw) {
    // Parsing comes first, so a claim that makes GetMessage throw creates or changes no device
    // record.
    const std::unique_ptr<NmeaAddressClaim> claim = GetMessage(raw);
    const std::shared_ptr<ServiceProvider> serviceProvider = _serviceProvider.lock();
    if (!serviceProvider) {
        return;
    }

    NmeaDevice& device = serviceProvider->GetOrCreateDevice(claim->sourceAddress);
    device.address = claim->sourceAddress;
    device.claimed = true;
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    // A module record already present is stamped even when the lines below go on to drop or
    // replace it; a replacement gets its own stamp in _NewModule.
    if (device.arveloDevice) {
        device.arveloDevice->timeStamp = now;
    }
    device.lastSeen = now;

    const bool makersModule = claim->manufacturerCode == kManufacturerCode;
    // Must be worked out before the next line stores the claimed number, or it would always be
    // false. With 1000 stored, a claim of 1001 is new; when 1001 is claimed again the numbers
    // match and the module is not asked again.
    const bool newIdentity = claim->identityNumber != device.uniqueNumber;
    device.uniqueNumber = claim->identityNumber;
    CopyName(*claim, device);
    // The address may have passed from a switching module to another maker's device, so the old
    // module record must not stay attached to it.
    if (!makersModule) {
        device.arveloDevice.reset();
    } else if (newIdentity) {
        _NewModule(*claim, device, *serviceProvider);
    }
    // The same module claiming again keeps its switching-module record as it is.
}

void NmeaAddressClaimCommand::_NewModule(const NmeaAddressClaim& claim, NmeaDevice& device,
                                         ServiceProvider& serviceProvider) {
    auto module = std::make_shared<ArveloDevice>();
    module->timeStamp = std::chrono::steady_clock::now();
    device.arveloDevice = std::move(module);

    if (const std::shared_ptr<ICommunicator> communicator = _communicator.lock()) {
        auto request = std::make_unique<ArveloBootloadingMessage>();
        request->sourceAddress = 0;  // the link layer puts in its own
        request->destinationAddress = claim.sourceAddress;
        request->sourceUnit = kOwnUnitByte;
        request->destinationUnit = kAllUnits;
        request->bootloaderSocketId = 0xFF;
        request->subId = ArveloBootloadingMessage::kRequestSubId;
        communicator->Send(std::move(request));
    }
    // Stands outside the block above, so the address is queued for a sync even when no request
    // could be sent.
    serviceProvider.AddToSyncQueue(claim.sourceAddress);
}

}  // namespace qel::core::n2k
