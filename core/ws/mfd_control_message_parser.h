// Parser of MfdControl (0x11), received only: [0..1] channel id, [2] state, [3..4] value in tenths
// of a percent, at most 1000 for a dimmer.
#pragma once

#include <chrono>

#include "base/base_message_parser.h"
#include "base/log_throttle.h"
#include "core/ws/mfd_control.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::ws {

class MfdControlMessageParser : public base::BaseMessageParser<MfdControl, WsRawMessage> {
public:
    static constexpr size_t kDataSize = 5;
    static constexpr uint16_t kMaxDimmerTenths = 1000;

    uint32_t GetPgn() const override { return MfdControl::kType; }
    bool CanParse(const WsRawMessage&) const override { return true; }
    // Throws BadRawMessageException for fewer than 5 data bytes and for a dimmer level above 100 %.
    std::unique_ptr<MfdControl> GetMessage(const WsRawMessage& raw) const override;
    // Throws MessageParsingNotImplementedException.
    std::unique_ptr<WsRawMessage> GetRawMessage(const MfdControl& message) const override;

private:
    // Pages may send it at will: one line per 10 s at most, counting the others.
    mutable base::LogThrottle _outOfRangeLines{std::chrono::seconds{10}};
};

}  // namespace qel::core::ws
