// The 29-bit NMEA 2000 (ISO 11783 / SAE J1939) identifier: priority in bits 26-28, the PGN in
// bits 8-25 with the PDU-specific byte in bits 8-15 replaced by the destination for addressed
// (PDU1, PDU format below 240) PGNs, and the source address in bits 0-7.
#pragma once

#include "core/n2k/can_raw_message.h"

#include <cstdint>

namespace qel::n2k {

// PDU formats from this one on are broadcast (PDU2): their low PGN byte is not a destination.
constexpr uint32_t kFirstBroadcastPduFormat = 240;

// The fields of an extended identifier.
struct CanIdFields {
    uint8_t priority = 0;
    uint32_t pgn = 0;
    uint8_t destination = 0;  // 255 for broadcast (PDU2) PGNs
    uint8_t source = 0;
};

// Identifier from priority, PGN, destination and source. The destination is used only for PDU1
// PGNs, whose low PGN byte it replaces.
uint32_t ComposeCanId(uint32_t priority, uint32_t pgn, uint8_t destination, uint8_t source);
// Identifier for a bus message, from its priority, PGN, destination and source address.
uint32_t ComposeCanId(const core::n2k::CanRawMessage& message);

// Takes an extended identifier apart.
CanIdFields ParseCanId(uint32_t identifier);

}  // namespace qel::n2k
