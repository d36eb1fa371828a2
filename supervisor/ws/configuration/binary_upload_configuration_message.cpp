/*
 * Copies an upload frame without its first byte into a message and records the size of the copy;
 * the opposite conversion throws.
 */
#include "supervisor/ws/configuration/binary_upload_configuration_message.h"

namespace qel::supervisor::ws {

std::unique_ptr<BinaryUploadConfigurationMessage> BinaryUploadConfigurationMessageParser::GetMessage(
    const WsBinaryRawMessage& raw) const {
    auto message = std::make_unique<BinaryUploadConfigurationMessage>();
    if (!raw.data.empty()) {
        message->data.assign(raw.data.begin() + 1, raw.data.end());
    }
    // Taken from the copy, not from the frame, so the first byte is not counted: a 5-byte frame
    // gives 4, an empty one 0.
    message->length = static_cast<uint32_t>(message->data.size());
    return message;
}

std::unique_ptr<WsBinaryRawMessage> BinaryUploadConfigurationMessageParser::GetRawMessage(
    const BinaryUploadConfigurationMessage& /*message*/) const {
    throw base::MessageParsingNotImplementedException(
        "", "supervisor/ws/configuration/binary_upload_configuration_message", __LINE__, "GetRawMessage");
}

}  // namespace qel::supervisor::ws
