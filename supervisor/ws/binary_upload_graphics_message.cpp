/*
 * Turns a binary upload frame into a message by copying what follows its first byte; the opposite
 * conversion throws.
 */
#include "supervisor/ws/binary_upload_graphics_message.h"

namespace qel::supervisor::ws {

std::unique_ptr<BinaryUploadGraphicsMessage> BinaryUploadGraphicsMessageParser::GetMessage(
    const WsBinaryRawMessage& raw) const {
    auto message = std::make_unique<BinaryUploadGraphicsMessage>();
    // Keeps begin() + 1 within the vector. An empty frame is no error here: it gives empty data,
    // as a one-byte frame does.
    if (!raw.data.empty()) {
        message->data.assign(raw.data.begin() + 1, raw.data.end());
    }
    return message;
}

std::unique_ptr<WsBinaryRawMessage> BinaryUploadGraphicsMessageParser::GetRawMessage(
    const BinaryUploadGraphicsMessage& /*message*/) const {
    throw base::MessageParsingNotImplementedException("", "supervisor/ws/binary_upload_graphics_message", __LINE__,
                                                      "GetRawMessage");
}

}  // namespace qel::supervisor::ws
