// One fast packet being reassembled: the keys taken from its first frame and the payload collected
// so far. Frames must arrive in order; anything else ends the packet with its error flag.
#pragma once

#include "core/n2k/can_raw_message.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::n2k {

class IncomingFastPacket {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A packet that has seen no frame for longer than this is stale (3 s or more).
    static constexpr std::chrono::nanoseconds kMaxIdle{2999999999};

    IncomingFastPacket(uint32_t pgn, uint8_t source, uint8_t destination, uint8_t sequence, uint8_t length,
                       uint32_t priority);

    // Adds one frame's payload bytes (6 in a first frame, 7 in the others; fewer when the frame was
    // short). A frame of a stale packet is ignored. A frame out of order, or a short frame that
    // does not complete the packet (the bytes after it would land in the wrong place), sets the
    // error flag.
    void AddData(uint8_t index, const uint8_t* bytes, size_t count, TimePoint now);

    bool IsStale(TimePoint now) const { return now - _lastActivity > kMaxIdle; }
    bool IsComplete() const { return _complete; }
    bool HasError() const { return _error; }
    bool Matches(uint32_t pgn, uint8_t source, uint8_t destination, uint8_t sequence) const {
        return _pgn == pgn && _source == source && _destination == destination && _sequence == sequence;
    }

    // The completed message: PGN, addresses, exactly `length` bytes, transfer method 3, the first
    // frame's priority. Moves the payload out.
    core::n2k::CanRawMessage TakeMessage();

private:
    uint32_t _pgn;
    uint16_t _length;
    uint8_t _sequence;
    uint8_t _nextIndex = 0;
    uint8_t _source;
    uint8_t _destination;
    uint32_t _priority;
    std::vector<uint8_t> _data;
    bool _complete = false;
    bool _error = false;
    TimePoint _lastActivity{};
};

}  // namespace qel::n2k
