/*
 * Converts alerts between the pages' byte frames and their typed form. Reading checks the data's
 * length for the command before it touches a byte; writing appends eight fixed bytes and then both
 * texts through one helper, which builds each text's two header bytes anew.
 */
#include "core/ws/alert_management_message_parser.h"

#include "core/ws/ws_byte_order.h"

#include <algorithm>

namespace qel::core::ws {

namespace {

constexpr uint8_t kEncodingAscii = 1;
constexpr size_t kTextHeaderSize = 2;
// The length byte counts the two header bytes and the characters.
constexpr size_t kMaxTextSize = 0xFF;

void _AppendText(std::vector<uint8_t>& out, const std::vector<uint8_t>& text) {
    // An empty text takes two bytes in the frame although its length byte says 0.
    if (text.size() <= kTextHeaderSize) {
        out.push_back(0);
        out.push_back(kEncodingAscii);
        return;
    }
    // A text of 5 bytes keeps length 5 and 3 characters; one of 300 is cut to 255, which leaves
    // 253 characters.
    const size_t size = std::min(text.size(), kMaxTextSize);
    out.push_back(static_cast<uint8_t>(size));
    out.push_back(kEncodingAscii);
    out.insert(out.end(), text.begin() + kTextHeaderSize, text.begin() + static_cast<std::ptrdiff_t>(size));
}

}  // namespace

std::unique_ptr<AlertManagement> AlertManagementMessageParser::GetMessage(const WsRawMessage& raw) const {
    auto message = std::make_unique<AlertManagement>();
    message->messagecmd = raw.messagecmd;
    switch (raw.messagecmd) {
        case AlertManagement::kCmdAcknowledge:
            // The id lies at offsets 1 and 2, hence three bytes although the first is skipped.
            RequireDataSize(raw, 3);
            message->alertId = ReadU16(raw.data, 1);
            break;
        case AlertManagement::kCmdEnableDisable:
            RequireDataSize(raw, 4);
            message->alertId = ReadU16(raw.data, 1);
            message->enable = raw.data[3];
            break;
        default:
            break;
    }
    return message;
}

std::unique_ptr<WsRawMessage> AlertManagementMessageParser::GetRawMessage(const AlertManagement& message) const {
    std::unique_ptr<WsRawMessage> raw = CreateRawMessage(message);
    raw->messagecmd = AlertManagement::kCmdAlertStatus;
    std::vector<uint8_t>& data = raw->data;
    // The sum covers empty texts too, whose two header bytes are still written, so the appends
    // below need no reallocation.
    data.reserve(8 + 2 * kTextHeaderSize + message.alertText.size() + message.locationText.size());
    data.push_back(message.source);
    data.push_back(message.typeAndCategory);
    data.push_back(message.system);
    data.push_back(message.subSystem);
    AppendU16(data, message.alertId);
    data.push_back(message.state);
    data.push_back(message.enabled);
    _AppendText(data, message.alertText);
    _AppendText(data, message.locationText);
    return raw;
}

}  // namespace qel::core::ws
