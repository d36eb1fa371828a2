/*
 * Refuses both directions with an exception, so a SyncCmd frame never becomes a message and no
 * frame is built from one.
 */
#include "core/ws/sync_cmd_message_parser.h"

#include "base/message_parsing_not_implemented_exception.h"

namespace qel::core::ws {

std::unique_ptr<SyncCmd> SyncCmdMessageParser::GetMessage(const WsRawMessage&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetMessage");
}

std::unique_ptr<WsRawMessage> SyncCmdMessageParser::GetRawMessage(const SyncCmd&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetRawMessage");
}

}  // namespace qel::core::ws
