// The core's bus catalogue: fills the core's parser registry with one parser of every bus message
// the daemon reads or writes, and its command registry with the core's commands for the messages
// it acts on. The link layer's own commands (address defence, commanded address, ISO requests,
// group functions, the displays' network-management announcement, transport protocol) are not
// here: the link registers them in a registry of its own.
//
// Among parsers sharing a PGN the registry consults the newest first, so the registration order
// below is part of how a frame finds its parser.
#pragma once

#include <memory>

#include "core/icommunicator.h"

namespace qel::core {
class NmeaDataItemCollection;
class ProductionData;
class ServiceProvider;
namespace gateway {
class IQelCoreApiAdapter;
}  // namespace gateway
namespace ws {
class IArveloIoStatusService;
class IWebsocket;
}  // namespace ws
}  // namespace qel::core

namespace qel::core::n2k {

// What the core's bus commands work with, each held weakly by the commands that need it.
struct N2kCommandCollaborators {
    std::weak_ptr<ICommunicator> communicator;
    // The bus side of the core gateway: the commands post their gateway messages through it.
    std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter;
    std::weak_ptr<ServiceProvider> serviceProvider;
    std::weak_ptr<ProductionData> productionData;
    // The web side: the module-status service shows the channels of the modules' status reports.
    std::weak_ptr<ws::IWebsocket> websocket;
    std::weak_ptr<ws::IArveloIoStatusService> ioStatusService;
    // Takes the values of the fluid-level and battery-status messages.
    std::weak_ptr<NmeaDataItemCollection> dataItemCollection;
};

// One parser per bus message, in catalogue order.
void RegisterN2kParsers(ICommunicator::ParsingHandler& parsers);

// One command per message class the core acts on, in catalogue order; each command is also handed
// the registry's parser registry.
void RegisterN2kCommands(ICommunicator::CommandHandler& commands, const N2kCommandCollaborators& collaborators);

}  // namespace qel::core::n2k
