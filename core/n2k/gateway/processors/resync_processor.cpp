#include "core/n2k/gateway/processors/resync_processor.h"

#include "core/icommunicator.h"
#include "core/n2k/arvelo_bootloading_message.h"
#include "core/n2k/arvelo_mfd_network_management.h"
#include "core/n2k/nmea_address_claim.h"
#include "core/n2k/nmea_iso_request.h"

#include <easylogging++.h>

#include <utility>

namespace qel::core::n2k::gateway::processors {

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
    communicator->Send(MakeBootloaderInformationRequest());

    // The display bridge reports its service and every channel status again.
    communicator->Send(MakeNetworkManagementRequest(ArveloMfdNetworkManagement::kRequest));
    communicator->Send(MakeNetworkManagementRequest(ArveloMfdNetworkManagement::kSyncRequest));
}

}  // namespace qel::core::n2k::gateway::processors
