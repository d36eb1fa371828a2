/*
 * Turns the version message into a frame whose content is a JSON object, so a page finds each
 * version by its key and not by a position. Reading one is refused with an exception.
 */
#include "core/ws/qel_orientation_message_parser.h"

#include "base/message_parsing_not_implemented_exception.h"

namespace qel::core::ws {

std::unique_ptr<QelOrientationMessage> QelOrientationMessageParser::GetMessage(const WsRawMessage&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetMessage");
}

std::unique_ptr<WsRawMessage> QelOrientationMessageParser::GetRawMessage(const QelOrientationMessage& message) const {
    std::unique_ptr<WsRawMessage> raw = CreateRawMessage(message);
    raw->messagecmd = QelOrientationMessage::kCmd;
    // The keys are part of the protocol and independent of the member names. The library sorts
    // them, so the order of these lines does not matter.
    raw->extradata = nlohmann::json::object({
        {"protocolVersion", message.protocolVersion},
        {"applicationSWVersion", message.applicationSWVersion},
        {"baseImageVersion", message.baseImageVersion},
        {"targetPlatformVersion", message.targetPlatformVersion},
        {"targetPlatformVersionMin", message.targetPlatformVersionMin},
        {"targetPlatformVersionMax", message.targetPlatformVersionMax},
    });
    return raw;
}

}  // namespace qel::core::ws
