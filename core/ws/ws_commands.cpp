#include "core/ws/ws_commands.h"

namespace qel::core::ws {

void RegisterWebCommands(base::MessageCommandHandler<WsRawMessage>& handler,
                         const WsCommandCollaborators& collaborators) {
    const WsCommandCollaborators& c = collaborators;
    handler.RegisterCommand<AlertManagementCommand>(c.coreAdapter);
    handler.RegisterCommand<ChannelCmdCommand>(c.communicator);
    handler.RegisterCommand<ChannelInfoCommand>();
    handler.RegisterCommand<ClientControlCmdCommand>();
    handler.RegisterCommand<MfdControlCommand>(c.websocket, c.coreAdapter);
    handler.RegisterCommand<MfdStatusCommand>();
    handler.RegisterCommand<NmeaDataItemsModifyMatchTableCommand>(c.dataItemCollection, c.serviceProvider);
    handler.RegisterCommand<SubscriptionRequestCommand>(c.websocket, c.ioStatusService, c.coreAdapter);
    handler.RegisterCommand<SyncCmdCommand>();
    handler.RegisterCommand<SystemRequestCommand>(c.websocket, c.productionData, c.communicator);
    handler.RegisterCommand<SystemWriteCommand>(c.settings);
    handler.RegisterCommand<AcknowledgmentCommand>(c.websocket, c.clock);
}

}  // namespace qel::core::ws
