/*
 * Parses another node's address claim and passes it to the bus membership, which is held weakly,
 * so a claim that arrives after the membership is gone has no effect.
 */
#include "n2k/address_claim_command.h"

#include "n2k/nmea_bus_membership.h"

#include <utility>

namespace qel::n2k {

AddressClaimCommand::AddressClaimCommand(std::weak_ptr<NmeaBusMembership> busMembership)
    : _busMembership(std::move(busMembership)) {}

void AddressClaimCommand::Execute(const core::n2k::CanRawMessage& raw) {
    const std::unique_ptr<core::n2k::NmeaAddressClaim> claim = GetMessage(raw);
    if (const std::shared_ptr<NmeaBusMembership> membership = _busMembership.lock()) {
        membership->OnAddressClaim(*claim);
    }
}

}  // namespace qel::n2k
