/*
 * Fills a parsing registry with one parser object per web message class, so that the type code of
 * a raw message, which GetMessageKey supplies as the key, leads to the parsers that can read it.
 */
#include "core/ws/ws_message_parsers.h"

namespace qel::core::ws {

void RegisterWebParsers(base::MessageParsingHandler<WsRawMessage>& handler) {
    // The parsers are registered without collaborators, because they only turn bytes into messages
    // and back. A new message class needs its own line here, or the registry has no parser for it.
    handler.RegisterParser<AlertManagementMessageParser>();
    handler.RegisterParser<ChannelCmdMessageParser>();
    handler.RegisterParser<ChannelInfoMessageParser>();
    handler.RegisterParser<ClientControlCmdMessageParser>();
    handler.RegisterParser<MfdControlMessageParser>();
    handler.RegisterParser<MfdStatusMessageParser>();
    handler.RegisterParser<NmeaDataItemsMatchTableParser>();
    handler.RegisterParser<NmeaDataItemsModifyMatchTableParser>();
    handler.RegisterParser<NmeaListDeviceInfoParser>();
    handler.RegisterParser<NmeaDataItemsStatsUpdateParser>();
    handler.RegisterParser<SubscriptionRequestMessageParser>();
    handler.RegisterParser<SyncCmdMessageParser>();
    handler.RegisterParser<SystemRequestMessageParser>();
    handler.RegisterParser<HeartbeatMessageParser>();
    handler.RegisterParser<QelInfoMessageParser>();
    handler.RegisterParser<QelOrientationMessageParser>();
    handler.RegisterParser<SettingsUpdatedNotificationMessageParser>();
    handler.RegisterParser<SystemWriteMessageParser>();
    handler.RegisterParser<ChannelInfoDeviceGoneMessageParser>();
    handler.RegisterParser<AcknowledgementMessageParser>();
}

}  // namespace qel::core::ws
