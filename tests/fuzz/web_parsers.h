// The parsers of the web messages (port 3000) as a fuzz parser table: the classes of
// RegisterWebParsers, in its order.
#pragma once

#include "core/ws/ws_message_parsers.h"
#include "fuzz/fuzz_support.h"

namespace qel::fuzz {

using WebParserTable = ParserTable<
    core::ws::WsRawMessage, core::ws::AlertManagementMessageParser, core::ws::ChannelCmdMessageParser,
    core::ws::ChannelInfoMessageParser, core::ws::ClientControlCmdMessageParser, core::ws::MfdControlMessageParser,
    core::ws::MfdStatusMessageParser, core::ws::NmeaDataItemsMatchTableParser,
    core::ws::NmeaDataItemsModifyMatchTableParser, core::ws::NmeaListDeviceInfoParser,
    core::ws::NmeaDataItemsStatsUpdateParser, core::ws::SubscriptionRequestMessageParser,
    core::ws::SyncCmdMessageParser, core::ws::SystemRequestMessageParser, core::ws::HeartbeatMessageParser,
    core::ws::QelInfoMessageParser, core::ws::QelOrientationMessageParser,
    core::ws::SettingsUpdatedNotificationMessageParser, core::ws::SystemWriteMessageParser,
    core::ws::ChannelInfoDeviceGoneMessageParser, core::ws::AcknowledgementMessageParser>;

// The registry the web side fills, and the table; made once per process.
struct WebParsers {
    WebParsers() { core::ws::RegisterWebParsers(registry); }
    base::MessageParsingHandler<core::ws::WsRawMessage> registry;
    WebParserTable table;
};

}  // namespace qel::fuzz
