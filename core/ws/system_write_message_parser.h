// Parser of SystemWrite (0x32), received only. The data holds the key up to a NUL, the value up to
// the next NUL, then the flag bytes: override and revert after a value, only revert after an empty
// value. An empty key (a NUL at [0]) puts the value at [2]. A missing NUL ends a text at the end
// of the data; a flag byte beyond the end reads as 0.
#pragma once

#include "base/base_message_parser.h"
#include "core/ws/system_write.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

class SystemWriteMessageParser : public base::BaseMessageParser<SystemWrite, WsRawMessage> {
public:
    static constexpr size_t kMinDataSize = 2;

    uint32_t GetPgn() const override { return SystemWrite::kType; }
    bool CanParse(const WsRawMessage&) const override { return true; }
    // Throws BadRawMessageException for fewer than 2 data bytes.
    std::unique_ptr<SystemWrite> GetMessage(const WsRawMessage& raw) const override;
    // Throws MessageParsingNotImplementedException.
    std::unique_ptr<WsRawMessage> GetRawMessage(const SystemWrite& message) const override;
};

}  // namespace qel::core::ws
