// Core command for the product information of other nodes (PGN 126996): stored in the service
// provider's device map, in the record of the sender's address (made when there is none).
#pragma once

#include "base/base_message_command.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/nmea_node_information.h"

#include <memory>

namespace qel::core {
class ServiceProvider;
}  // namespace qel::core

namespace qel::core::n2k {

class NmeaProductInformationCommand : public base::BaseMessageCommand<NmeaProductInformation, CanRawMessage> {
public:
    explicit NmeaProductInformationCommand(std::weak_ptr<ServiceProvider> serviceProvider);
    NmeaProductInformationCommand(std::weak_ptr<ParsingHandler> parsingHandler,
                                  std::weak_ptr<ServiceProvider> serviceProvider);

    void Execute(const CanRawMessage& raw) override;

private:
    std::weak_ptr<ServiceProvider> _serviceProvider;
};

}  // namespace qel::core::n2k
