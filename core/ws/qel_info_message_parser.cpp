/*
 * Builds the frame with the unit's facts from two places: the software versions come from the
 * program's version functions when the frame is built, the rest from the message. Reading such a
 * frame is refused with an exception.
 */
#include "core/ws/qel_info_message_parser.h"

#include "base/message_parsing_not_implemented_exception.h"
#include "core/ws/web_versions.h"
#include "core/ws/ws_byte_order.h"

namespace qel::core::ws {

namespace {

// Writes two bytes, so a major number of 258 would go out as 2.
void _AppendMajorMinor(std::vector<uint8_t>& out, const base::SemanticVersion& version) {
    out.push_back(static_cast<uint8_t>(version.major & 0xFF));
    out.push_back(static_cast<uint8_t>(version.minor & 0xFF));
}

}  // namespace

std::unique_ptr<QelInfo> QelInfoMessageParser::GetMessage(const WsRawMessage&) const {
    throw base::MessageParsingNotImplementedException("", __FILE__, __LINE__, "GetMessage");
}

std::unique_ptr<WsRawMessage> QelInfoMessageParser::GetRawMessage(const QelInfo& message) const {
    std::unique_ptr<WsRawMessage> raw = CreateRawMessage(message);
    raw->messagecmd = QelInfo::kCmd;
    // Three version pairs take 6 bytes, the two 32-bit numbers 8, the address 1 and the reserved
    // fields 5.
    raw->data.reserve(20);
    _AppendMajorMinor(raw->data, WebProtocolVersion());
    _AppendMajorMinor(raw->data, ApplicationSoftwareVersion());
    _AppendMajorMinor(raw->data, BaseImageVersion());
    AppendU32(raw->data, message.productVersion);
    AppendU32(raw->data, message.serialNumber);
    raw->data.push_back(message.sourceAddress);
    AppendU32(raw->data, message.reserved32);
    raw->data.push_back(message.reserved8);
    return raw;
}

}  // namespace qel::core::ws
