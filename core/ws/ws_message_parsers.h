// Every web message parser, and their registration in a web parser registry.
#pragma once

#include "base/message_parsing_handler.h"
#include "core/ws/acknowledgement_message_parser.h"
#include "core/ws/alert_management_message_parser.h"
#include "core/ws/channel_cmd_message_parser.h"
#include "core/ws/channel_info_device_gone_message_parser.h"
#include "core/ws/channel_info_message_parser.h"
#include "core/ws/client_control_cmd_message_parser.h"
#include "core/ws/heartbeat_message_parser.h"
#include "core/ws/mfd_control_message_parser.h"
#include "core/ws/mfd_status_message_parser.h"
#include "core/ws/nmea_data_items_match_table_parser.h"
#include "core/ws/nmea_data_items_modify_match_table_parser.h"
#include "core/ws/nmea_data_items_stats_update_parser.h"
#include "core/ws/nmea_list_device_info_parser.h"
#include "core/ws/qel_info_message_parser.h"
#include "core/ws/qel_orientation_message_parser.h"
#include "core/ws/settings_updated_notification_message_parser.h"
#include "core/ws/subscription_request_message_parser.h"
#include "core/ws/sync_cmd_message_parser.h"
#include "core/ws/system_request_message_parser.h"
#include "core/ws/system_write_message_parser.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

// Adds one instance of each of the twenty web parsers, each under its type code. Parsers of one
// type code are told apart by the command their CanParse accepts.
void RegisterWebParsers(base::MessageParsingHandler<WsRawMessage>& handler);

}  // namespace qel::core::ws
