// Upload frame of kind 2: a firmware file after a header of three values (little-endian): 8 bytes at
// offset 1, 4 at offset 9, 4 at offset 13; the data from offset 17 on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "supervisor/ws/ws_base_message.h"
#include "supervisor/ws/ws_message_parser.h"

namespace qel::supervisor::ws {

class BinaryUploadFirmwareMessage : public WsMessage<2, WsBinaryBaseMessage> {
public:
    static constexpr size_t kHeaderSize = 17;

    uint64_t firstHeaderValue = 0;
    uint32_t secondHeaderValue = 0;
    uint32_t thirdHeaderValue = 0;
    std::vector<uint8_t> data;
};

class BinaryUploadFirmwareMessageParser : public WsBinaryMessageParser<BinaryUploadFirmwareMessage> {
public:
    // Throws WsMessageReadError for a frame shorter than the header.
    std::unique_ptr<BinaryUploadFirmwareMessage> GetMessage(const WsBinaryRawMessage& raw) const override;
    // Never sent.
    std::unique_ptr<WsBinaryRawMessage> GetRawMessage(const BinaryUploadFirmwareMessage& message) const override;
};

}  // namespace qel::supervisor::ws
