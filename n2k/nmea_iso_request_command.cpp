#include "n2k/nmea_iso_request_command.h"

#include "core/icommunicator.h"
#include "core/n2k/nmea_address_claim.h"
#include "core/n2k/nmea_group_function.h"
#include "core/n2k/proprietary_header.h"
#include "core/n2k/nmea_iso_acknowledgement.h"
#include "core/n2k/nmea_node_information.h"
#include "n2k/link_answers.h"
#include "n2k/nmea_bus_membership.h"

#include <easylogging++.h>

#include <utility>

namespace qel::n2k {

void NmeaIsoRequestCommand::Execute(const core::n2k::CanRawMessage& raw) {
    const std::unique_ptr<core::n2k::NmeaIsoRequest> request = GetMessage(raw);
    LOG(TRACE) << "Incoming NMEA ISO Request for PGN: " << request->requestedPgn;
    const std::shared_ptr<NmeaBusMembership> membership = _busMembership.lock();

    switch (request->requestedPgn) {
        case core::n2k::NmeaAddressClaim::kPgn:
            // A node that could not claim any address answers with its claim of 254 (cannot claim).
            if (membership && (membership->IsAddressClaimed() ||
                               membership->GetClaimState() == AddressClaimState::IHaveFailedWaitForRequestOrCommand)) {
                membership->SendAddressClaim();
            }
            break;
        case core::n2k::NmeaPgnListGroupFunction::kPgn:
            if (membership) {
                membership->SendTransmitPgnList(request->sourceAddress, raw.transferMethod);
                membership->SendReceivePgnList(request->sourceAddress, raw.transferMethod);
            }
            break;
        case core::n2k::kProprietaryPgn:
            SendDummyReply(_communicator);
            break;
        case core::n2k::NmeaProductInformation::kPgn:
            if (membership) {
                SendProductInformation(_communicator, *membership);
            }
            break;
        case core::n2k::NmeaConfigurationInformation::kPgn:
            SendIfAlive(_communicator, std::make_unique<core::n2k::NmeaConfigurationInformation>());
            break;
        default: {
            // A request to every node is not refused: only the addressed requester hears a NAK.
            if (raw.destinationAddress == core::n2k::CanRawMessage::kGlobalAddress) {
                break;
            }
            SendIsoRefusal(_communicator, request->sourceAddress, request->requestedPgn,
                           core::n2k::NmeaIsoAcknowledgement::kNegativeAcknowledgement);
            break;
        }
    }
}

}  // namespace qel::n2k
