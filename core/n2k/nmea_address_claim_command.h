// Core command for the address claims seen on the bus: every claim is recorded in the service
// provider's device map, and a switching module of the maker claiming with an identity number its
// address's record does not yet hold is asked for its bootloader information and queued for a sync
// request.
#pragma once

#include "base/base_message_command.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/nmea_address_claim.h"

#include <memory>

namespace qel::core {
class ICommunicator;
class ServiceProvider;
struct NmeaDevice;
}  // namespace qel::core

namespace qel::core::n2k {

class NmeaAddressClaimCommand : public base::BaseMessageCommand<NmeaAddressClaim, CanRawMessage> {
public:
    NmeaAddressClaimCommand(std::weak_ptr<ServiceProvider> serviceProvider, std::weak_ptr<ICommunicator> communicator);
    NmeaAddressClaimCommand(std::weak_ptr<ParsingHandler> parsingHandler, std::weak_ptr<ServiceProvider> serviceProvider,
                            std::weak_ptr<ICommunicator> communicator);

    void Execute(const CanRawMessage& raw) override;

private:
    // A new module at the address: a fresh switching-module record, the bootloader request (while
    // the bus interface is there) and a sync entry.
    void _NewModule(const NmeaAddressClaim& claim, NmeaDevice& device, ServiceProvider& serviceProvider);

    std::weak_ptr<ServiceProvider> _serviceProvider;
    std::weak_ptr<ICommunicator> _communicator;
};

}  // namespace qel::core::n2k
