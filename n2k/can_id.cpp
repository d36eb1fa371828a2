/*
 * Packs and unpacks the 29-bit identifier with masks and shifts, keeping no state. Both directions
 * branch on the PDU format, so a destination survives a round trip only for PDU1 PGNs.
 */
#include "n2k/can_id.h"

namespace qel::n2k {

namespace {

constexpr uint32_t kPriorityMask = 0x1C000000;    // bits 26-28
constexpr uint32_t kPgnMask = 0x03FFFF00;         // bits 8-25: extended data page, data page, PF, PS
constexpr uint32_t kPdu1PgnMask = 0x03FF0000;     // bits 16-25: the PGN without its PDU-specific byte

}  // namespace

uint32_t ComposeCanId(uint32_t priority, uint32_t pgn, uint8_t destination, uint8_t source) {
    const uint32_t pduFormat = (pgn >> 8) & 0xFF;
    // The mask keeps the low three bits of the priority, so a larger value cannot spill past bit
    // 28.
    const uint32_t priorityBits = (priority << 26) & kPriorityMask;
    // PGN 0xEA00 has PDU format 234: with priority 6, destination 255 and source 1 it gives
    // 0x18EAFF01.
    if (pduFormat < kFirstBroadcastPduFormat) {
        return ((pgn << 8) & kPdu1PgnMask) | (static_cast<uint32_t>(destination) << 8) | source | priorityBits;
    }
    return ((pgn << 8) & kPgnMask) | source | priorityBits;
}

uint32_t ComposeCanId(const core::n2k::CanRawMessage& message) {
    return ComposeCanId(message.priority, message.pgn, message.destinationAddress, message.sourceAddress);
}

CanIdFields ParseCanId(uint32_t identifier) {
    CanIdFields fields;
    fields.source = static_cast<uint8_t>(identifier & 0xFF);
    fields.priority = static_cast<uint8_t>((identifier & kPriorityMask) >> 26);
    const uint32_t pduFormat = (identifier >> 16) & 0xFF;
    // 0x09F80102 has PDU format 248, so it parses as priority 2, PGN 0x1F801, source 2 and
    // destination 255.
    if (pduFormat >= kFirstBroadcastPduFormat) {
        fields.pgn = (identifier & kPgnMask) >> 8;
        fields.destination = core::n2k::CanRawMessage::kGlobalAddress;
    } else {
        fields.pgn = (identifier & kPdu1PgnMask) >> 8;
        fields.destination = static_cast<uint8_t>((identifier >> 8) & 0xFF);
    }
    return fields;
}

}  // namespace qel::n2k
