/*
 * Decodes a binary upload frame into three header numbers and the file bytes that follow them. The
 * frame's length is checked once at the start, and the reads at fixed offsets rely on that check.
 * The opposite conversion only throws.
 */
#include "supervisor/ws/binary_upload_firmware_message.h"

#include <string>

#include "supervisor/ws/ws_json_fields.h"

namespace qel::supervisor::ws {

namespace {

uint64_t _LittleEndian(const std::vector<uint8_t>& bytes, size_t offset, size_t width) {
    uint64_t value = 0;
    // Goes from the highest byte down, so the byte at offset ends in the low bits: bytes 34 12
    // (hex) give 0x12, then 0x1234. The caller must make sure that offset + width lies within
    // bytes.
    for (size_t i = width; i > 0; --i) {
        value = (value << 8) | bytes[offset + i - 1];
    }
    return value;
}

}  // namespace

std::unique_ptr<BinaryUploadFirmwareMessage> BinaryUploadFirmwareMessageParser::GetMessage(
    const WsBinaryRawMessage& raw) const {
    // A frame of exactly 17 bytes passes and gives empty data.
    if (raw.data.size() < BinaryUploadFirmwareMessage::kHeaderSize) {
        throw WsMessageReadError("firmware upload frame of " + std::to_string(raw.data.size()) +
                                 " bytes is shorter than its header");
    }
    auto message = std::make_unique<BinaryUploadFirmwareMessage>();
    message->firstHeaderValue = _LittleEndian(raw.data, 1, 8);
    message->secondHeaderValue = static_cast<uint32_t>(_LittleEndian(raw.data, 9, 4));
    message->thirdHeaderValue = static_cast<uint32_t>(_LittleEndian(raw.data, 13, 4));
    message->data.assign(raw.data.begin() + BinaryUploadFirmwareMessage::kHeaderSize, raw.data.end());
    return message;
}

std::unique_ptr<WsBinaryRawMessage> BinaryUploadFirmwareMessageParser::GetRawMessage(
    const BinaryUploadFirmwareMessage& /*message*/) const {
    throw base::MessageParsingNotImplementedException("", "supervisor/ws/binary_upload_firmware_message", __LINE__,
                                                      "GetRawMessage");
}

}  // namespace qel::supervisor::ws
