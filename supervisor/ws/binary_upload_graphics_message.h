// Upload frame of kind 1: a graphics package (zip file), bytes 1 to the end of the frame.
#pragma once

#include <cstdint>
#include <vector>

#include "supervisor/ws/ws_base_message.h"
#include "supervisor/ws/ws_message_parser.h"

namespace qel::supervisor::ws {

class BinaryUploadGraphicsMessage : public WsMessage<1, WsBinaryBaseMessage> {
public:
    std::vector<uint8_t> data;
};

class BinaryUploadGraphicsMessageParser : public WsBinaryMessageParser<BinaryUploadGraphicsMessage> {
public:
    std::unique_ptr<BinaryUploadGraphicsMessage> GetMessage(const WsBinaryRawMessage& raw) const override;
    // Never sent.
    std::unique_ptr<WsBinaryRawMessage> GetRawMessage(const BinaryUploadGraphicsMessage& message) const override;
};

}  // namespace qel::supervisor::ws
