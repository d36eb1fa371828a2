#include "n2k/nmea_iso_commanded_address_command.h"

#include "n2k/nmea_bus_membership.h"

#include <easylogging++.h>

#include <utility>

namespace qel::n2k {

NmeaIsoCommandedAddressCommand::NmeaIsoCommandedAddressCommand(std::weak_ptr<NmeaBusMembership> busMembership)
    : _busMembership(std::move(busMembership)) {}

void NmeaIsoCommandedAddressCommand::Execute(const core::n2k::CanRawMessage& raw) {
    const std::unique_ptr<core::n2k::NmeaIsoCommandedAddress> command = GetMessage(raw);
    LOG(DEBUG) << "NmeaIsoCommandedAddress Command";
    if (const std::shared_ptr<NmeaBusMembership> membership = _busMembership.lock()) {
        membership->OnCommandedAddress(*command);
    }
}

}  // namespace qel::n2k
