// Upload frame of kind 3: a configuration file (configuration.nlx), bytes 1 to the end of the frame.
#pragma once

#include <cstdint>
#include <vector>

#include "supervisor/ws/ws_base_message.h"
#include "supervisor/ws/ws_message_parser.h"

namespace qel::supervisor::ws {

class BinaryUploadConfigurationMessage : public WsMessage<3, WsBinaryBaseMessage> {
public:
    std::vector<uint8_t> data;
    uint32_t length = 0;  // the number of data bytes
};

class BinaryUploadConfigurationMessageParser : public WsBinaryMessageParser<BinaryUploadConfigurationMessage> {
public:
    std::unique_ptr<BinaryUploadConfigurationMessage> GetMessage(const WsBinaryRawMessage& raw) const override;
    // Never sent.
    std::unique_ptr<WsBinaryRawMessage> GetRawMessage(
        const BinaryUploadConfigurationMessage& message) const override;
};

}  // namespace qel::supervisor::ws
