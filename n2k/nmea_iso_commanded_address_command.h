// Link command for the ISO commanded address (PGN 65240): a node with the own NAME is told to take
// a new source address.
#pragma once

#include "base/base_message_command.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/nmea_iso_commanded_address.h"

#include <memory>

namespace qel::n2k {

class NmeaBusMembership;

class NmeaIsoCommandedAddressCommand
    : public base::BaseMessageCommand<core::n2k::NmeaIsoCommandedAddress, core::n2k::CanRawMessage> {
public:
    explicit NmeaIsoCommandedAddressCommand(std::weak_ptr<NmeaBusMembership> busMembership);

    void Execute(const core::n2k::CanRawMessage& raw) override;

private:
    std::weak_ptr<NmeaBusMembership> _busMembership;
};

}  // namespace qel::n2k
