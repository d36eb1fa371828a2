// Link command for ISO address claims (PGN 60928) of other nodes: defends the own address against
// a claim with a higher NAME and gives it up to one with a lower or equal NAME.
#pragma once

#include "base/base_message_command.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/nmea_address_claim.h"

#include <memory>

namespace qel::n2k {

class NmeaBusMembership;

class AddressClaimCommand
    : public base::BaseMessageCommand<core::n2k::NmeaAddressClaim, core::n2k::CanRawMessage> {
public:
    explicit AddressClaimCommand(std::weak_ptr<NmeaBusMembership> busMembership);

    void Execute(const core::n2k::CanRawMessage& raw) override;

private:
    std::weak_ptr<NmeaBusMembership> _busMembership;
};

}  // namespace qel::n2k
