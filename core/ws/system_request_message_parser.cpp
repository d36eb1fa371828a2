/*
 * Builds a SystemRequest from the frame's command byte alone; neither the command nor the data is
 * checked, so an unknown command passes through and SystemRequestCommand::Execute turns it down.
 */
#include "core/ws/system_request_message_parser.h"

#include "base/message_parsing_not_implemented_exception.h"

namespace qel::core::ws {

std::unique_ptr<SystemRequest> SystemRequestMessageParser::GetMessage(const WsRawMessage& raw) const {
    auto message = std::make_unique<SystemRequest>();
    message->messagecmd = raw.messagecmd;
    return message;
}

std::unique_ptr<WsRawMessage> SystemRequestMessageParser::GetRawMessage(const SystemRequest&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetRawMessage");
}

}  // namespace qel::core::ws
