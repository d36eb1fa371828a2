#include "core/ws/ws_commands.h"

namespace qel::core::ws {

bool ReachesEveryPageOrTheBus(const WsRawMessage& raw) {
    switch (raw.messagetype) {
        case MfdControl::kType:    // to the core, then the bus; the new states to every page
        case SystemWrite::kType:   // the settings file; "settings updated" to every page
            return true;
        case ChannelCmd::kType:    // a fuse reset on the bus
            return raw.messagecmd == ChannelCmd::kCmdFuseReset;
        case AlertManagement::kType:  // to the bus; the core's answers go to every page
            return raw.messagecmd == AlertManagement::kCmdAcknowledge ||
                   raw.messagecmd == AlertManagement::kCmdRequestAll ||
                   raw.messagecmd == AlertManagement::kCmdEnableDisable;
        case NmeaDataItemsModifyMatchTable::kType:  // 0x52: only the modification is a request
            return raw.messagecmd == NmeaDataItemsModifyMatchTable::kCmd;
        case SubscriptionRequest::kType:  // all but the channels send the match table to every page
            return raw.messagecmd >= SubscriptionRequest::kCmdDataItems &&
                   raw.messagecmd <= SubscriptionRequest::kCmdFourth;
        default:
            return false;
    }
}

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
