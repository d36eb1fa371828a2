/*
 * Rebuilds one fast packet from its frames. AddData appends payload bytes in index order until the
 * announced length is reached or an error ends the packet; after completion, TakeMessage hands the
 * result over.
 */
#include "n2k/incoming_fast_packet.h"

#include "n2k/fast_packet.h"

#include <easylogging++.h>

#include <utility>

namespace qel::n2k {

IncomingFastPacket::IncomingFastPacket(uint32_t pgn, uint8_t source, uint8_t destination, uint8_t sequence,
                                       uint8_t length, uint32_t priority)
    : _pgn(pgn), _length(length), _sequence(sequence), _source(source), _destination(destination),
      _priority(priority) {
    _data.reserve(_length);
}

void IncomingFastPacket::AddData(uint8_t index, const uint8_t* bytes, size_t count, TimePoint now) {
    // Index 0 skips the stale check because a new packet's last activity is still the clock's
    // epoch, which would normally look stale.
    if (index != 0 && IsStale(now)) {
        return;
    }
    _lastActivity = now;
    if (_error || _complete) {
        return;
    }
    // A repeated frame fails like a lost one: after 0 and 1, only 2 is accepted.
    if (index != _nextIndex) {
        LOG(ERROR) << "IncomingFastPacket Error, PGN: " << _pgn << " (sequence " << static_cast<unsigned>(_sequence)
                   << ")";
        _error = true;
        return;
    }
    _data.insert(_data.end(), bytes, bytes + count);
    ++_nextIndex;
    // Padding is cut off here: for length 10, frames of 6 and 7 bytes give 13, trimmed to 10.
    if (_data.size() >= _length) {
        _data.resize(_length);
        _complete = true;
        return;
    }
    // Only reached while bytes are still missing, so a short last frame that completes the packet
    // is accepted.
    const size_t fullCount = index == 0 ? kFastPacketFirstFrameBytes : kFastPacketNextFrameBytes;
    if (count < fullCount) {
        LOG(ERROR) << "IncomingFastPacket short frame, PGN: " << _pgn << " (sequence "
                   << static_cast<unsigned>(_sequence) << ", index " << static_cast<unsigned>(index) << ", "
                   << count << " payload bytes)";
        _error = true;
    }
}

// Call once, after completion: the payload is moved out, yet the complete flag stays set.
core::n2k::CanRawMessage IncomingFastPacket::TakeMessage() {
    core::n2k::CanRawMessage message;
    message.pgn = _pgn;
    message.sourceAddress = _source;
    message.destinationAddress = _destination;
    message.data = std::move(_data);
    message.transferMethod = core::n2k::CanRawMessage::kFastPacket;
    message.priority = _priority;
    return message;
}

}  // namespace qel::n2k
