#include "core/n2k/gateway/processors/resync_processor.h"

#include "core/icommunicator.h"
#include "core/n2k/arvelo_bootloading_message.h"
#include "core/n2k/arvelo_mfd_network_management.h"
#include "core/n2k/nmea_address_claim.h"
#include "core/n2k/nmea_iso_request.h"

#include <easylogging++.h>

#include <utility>

namespace qel::core::n2k::gateway::processors {

namespace {

std::unique_ptr<ArveloMfdNetworkManagement> NetworkManagementRequest(uint8_t subId) {
    auto request = std::make_unique<ArveloMfdNetworkManagement>();
    request->destinationAddress = CanRawMessage::kGlobalAddress;
    request->sourceUnit = kOwnUnitByte;
    request->destinationUnit = kAllUnits;
    request->subId = subId;
    return request;
}

}  // namespace

ResyncProcessor::ResyncProcessor(std::weak_ptr<ICommunicator> communicator) : _communicator(std::move(communicator)) {}

std::string ResyncProcessor::GetName() const {
    return "NMEA2000 MFD Control message";
}

void ResyncProcessor::Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage>) {
    const std::shared_ptr<ICommunicator> communicator = _communicator.lock();
    if (!communicator) {
        return;
    }
    LOG(TRACE) << "Got bus membership. Syncing.";

    // Every node answers with its address claim.
    auto claims = std::make_unique<NmeaIsoRequest>();
    claims->destinationAddress = CanRawMessage::kGlobalAddress;
    claims->requestedPgn = NmeaAddressClaim::kPgn;
    communicator->Send(std::move(claims));

    // Every switching module answers with a bootloading reply.
    auto bootloader = std::make_unique<ArveloBootloadingMessage>();
    bootloader->destinationAddress = CanRawMessage::kGlobalAddress;
    bootloader->sourceUnit = kOwnUnitByte;
    bootloader->destinationUnit = kAllUnits;
    bootloader->subId = ArveloBootloadingMessage::kRequestSubId;
    bootloader->bootloaderSocketId = 0xFF;
    communicator->Send(std::move(bootloader));

    // The display bridge reports its service and every channel status again.
    communicator->Send(NetworkManagementRequest(ArveloMfdNetworkManagement::kRequest));
    communicator->Send(NetworkManagementRequest(ArveloMfdNetworkManagement::kSyncRequest));
}

}  // namespace qel::core::n2k::gateway::processors
