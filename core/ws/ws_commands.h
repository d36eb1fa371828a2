// Every web command, and their registration in the web command registry.
#pragma once

#include <memory>

#include "base/isystem_time.h"
#include "base/message_command_handler.h"
#include "core/ws/acknowledgment_command.h"
#include "core/ws/alert_management_command.h"
#include "core/ws/channel_cmd_command.h"
#include "core/ws/channel_info_command.h"
#include "core/ws/client_control_cmd_command.h"
#include "core/ws/mfd_control_command.h"
#include "core/ws/mfd_status_command.h"
#include "core/ws/nmea_data_items_modify_match_table_command.h"
#include "core/ws/subscription_request_command.h"
#include "core/ws/sync_cmd_command.h"
#include "core/ws/system_request_command.h"
#include "core/ws/system_write_command.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core {
class ICommunicator;
class INmeaDataItemCollection;
class ISettings;
class ProductionData;
class ServiceProvider;
namespace gateway {
class IQelCoreApiAdapter;
}  // namespace gateway
}  // namespace qel::core

namespace qel::core::ws {

class IArveloIoStatusService;
class IWebsocket;

// What the web commands act on; each is held weakly and skipped when it has gone.
struct WsCommandCollaborators {
    // The server: the connected pages (to find a frame's sender), the answers to the pages.
    std::weak_ptr<IWebsocket> websocket;
    std::weak_ptr<ICommunicator> communicator;
    std::weak_ptr<ServiceProvider> serviceProvider;
    std::weak_ptr<ISettings> settings;
    std::weak_ptr<IArveloIoStatusService> ioStatusService;
    std::weak_ptr<INmeaDataItemCollection> dataItemCollection;
    std::weak_ptr<ProductionData> productionData;
    // The web side of the core gateway.
    std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter;
    // The clock of the acknowledgement times; the steady clock when null.
    std::shared_ptr<const base::ISystemTime> clock;
};

// Whether executing this page request makes the daemon write to every page or to the bus (a setting
// written, a channel switched or a fuse reset, an alert acknowledged, enabled or asked for again, a
// data item bound to another source, the match table sent again): such requests are bounded in all,
// whatever the number of pages and addresses. What a request only answers to its own page is not.
bool ReachesEveryPageOrTheBus(const WsRawMessage& raw);

// Registers the twelve web commands, one per message class the pages send.
void RegisterWebCommands(base::MessageCommandHandler<WsRawMessage>& handler,
                         const WsCommandCollaborators& collaborators);

}  // namespace qel::core::ws
