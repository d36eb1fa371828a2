// Splits outgoing bus messages of transfer method 3 into fast-packet frames, with a 3-bit sequence
// identifier counted per PGN. Proprietary messages (PGN 126720) get their payload CRC stamped into
// bytes 2 and 3 first.
#pragma once

#include "core/n2k/can_raw_message.h"
#include "n2k/frame.h"

#include <cstdint>
#include <map>
#include <vector>

namespace qel::n2k {

class OutgoingFastPacketHandler {
public:
    // The frames of the message in sending order, each extended with 8 data bytes. The message
    // itself is not changed. A payload over 223 bytes is refused with an error log and gives no
    // frames; its PGN's sequence counter does not move.
    std::vector<Frame> GetCanFrames(const core::n2k::CanRawMessage& message);

private:
    // The sequence identifier to use now for the PGN; moves the PGN's counter on (0..7, then 0).
    uint8_t _NextSequence(uint32_t pgn);

    // PGN -> the next sequence identifier to use for it. Entries are never removed.
    std::map<uint32_t, uint8_t> _sequences;
};

}  // namespace qel::n2k
