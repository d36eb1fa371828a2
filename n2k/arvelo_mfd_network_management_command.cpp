/*
 * Connects the display bridge's announcements with the service-provider tracker in both
 * directions. Incoming announcements go to the tracker with the sender's bus address; the periodic
 * check takes addresses from the tracker's queue and sends each a sync request. Both directions
 * depend on the own address being claimed.
 */
#include "n2k/arvelo_mfd_network_management_command.h"

#include "core/icommunicator.h"
#include "core/n2k/proprietary_header.h"
#include "core/service_provider.h"
#include "n2k/nmea_bus_membership.h"

#include <easylogging++.h>

#include <utility>

namespace qel::n2k {

using core::n2k::ArveloMfdNetworkManagement;

ArveloMfdNetworkManagementCommand::ArveloMfdNetworkManagementCommand(
    std::weak_ptr<core::ServiceProvider> serviceProvider, std::weak_ptr<NmeaBusMembership> busMembership)
    : _serviceProvider(std::move(serviceProvider)), _busMembership(std::move(busMembership)) {}

void ArveloMfdNetworkManagementCommand::Execute(const core::n2k::CanRawMessage& raw) {
    const std::unique_ptr<ArveloMfdNetworkManagement> message = GetMessage(raw);
    LOG(TRACE) << "Got ArveloMfdNetworkManagementCommand! function type" << static_cast<unsigned>(message->subId);
    // Only a live membership without a claimed address stops the message here. When the membership
    // itself is gone, the check is skipped and the announcement still goes on to the tracker.
    if (const std::shared_ptr<NmeaBusMembership> membership = _busMembership.lock()) {
        if (!membership->IsAddressClaimed()) {
            LOG(TRACE) << "No busMembership. Message thrown";
            return;
        }
    }
    if (message->subId != ArveloMfdNetworkManagement::kServiceAvailable) {
        return;  // the service details are the core command's
    }
    if (const std::shared_ptr<core::ServiceProvider> serviceProvider = _serviceProvider.lock()) {
        serviceProvider->CreateServiceProviderMessage(raw.sourceAddress, message->sourceUnit,
                                                      message->configurationChecksum, message->serviceByte);
    }
}

void RunServiceProviderChecks(core::ServiceProvider& serviceProvider,
                              const std::shared_ptr<core::ICommunicator>& communicator, bool addressClaimed) {
    serviceProvider.CyclicCheck();
    core::ServiceProvider::SyncQueue& queue = serviceProvider.GetSyncQueue();
    if (queue.empty() || !communicator || !addressClaimed) {
        return;
    }
    // One address is served per call, so three queued addresses take three runs. It is removed
    // before the request is sent, which means the size logged below no longer counts it: 2 on the
    // first of those runs.
    const uint8_t address = queue.front();
    queue.pop_front();
    auto request = std::make_unique<ArveloMfdNetworkManagement>();
    request->destinationAddress = address;
    request->subId = ArveloMfdNetworkManagement::kSyncRequest;
    request->sourceUnit = core::n2k::kOwnUnitByte;
    request->destinationUnit = core::n2k::kAllUnits;
    LOG(DEBUG) << " Size on sync queue " << queue.size();
    communicator->Send(std::move(request));
}

}  // namespace qel::n2k
