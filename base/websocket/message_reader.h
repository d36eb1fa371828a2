// Reading: the assembly of a connection's received fragments into whole messages, within the
// connection's message limit, the budget of received data held for all connections together, and
// the time a message may take once begun.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/log_throttle.h"
#include "base/websocket/freed_memory.h"

namespace qel::base::websocket {

// One fragment of a message, as the library hands it over.
struct Fragment {
    const char* data;
    size_t size;
    bool binary;  // of the message (read from its first fragment)
    bool final;   // the message's last fragment
    size_t rest;  // of the fragment's frame, still to come
};

// Received data held for unfinished messages, for all connections together and by peer address,
// and the memory given back when it is let go. A message's memory is counted as its bytes arrive:
// what a frame header announces is never reserved ahead, so a peer that announces much and sends
// little holds little.
class ReceiveBudget {
public:
    // Asked, when an append of `wanted` more bytes by `address` finds no room, to make some: true
    // when it has let memory go (the append then tries again), false when nothing may give way.
    using MakeRoom = std::function<bool(const std::string& address, size_t wanted)>;

    ReceiveBudget(size_t limit, FreedMemory& freed) : _limit(limit), _freed(freed) {}

    void OnNoRoom(MakeRoom makeRoom) { _makeRoom = std::move(makeRoom); }

    size_t Limit() const { return _limit; }
    // Bytes held (the capacity of every connection's unfinished message).
    size_t Held() const { return _held; }
    // Bytes held for the unfinished messages of `address`.
    size_t HeldBy(const std::string& address) const;
    // The address holding the most, and how much (none when nothing is held). Among addresses
    // holding as much, any one.
    std::optional<std::pair<std::string, size_t>> LargestHolder() const;

    // Appends `size` bytes to `buffer` of `address`, which may hold `bufferLimit` bytes at most;
    // `rest` more are announced for the frame (room for them is taken only as they arrive). False,
    // holding nothing more, when the budget has no room for it even after MakeRoom.
    bool Append(std::string& buffer, const std::string& address, const char* data, size_t size, size_t rest,
                size_t bufferLimit);
    // Empties `buffer` of `address` and gives its memory back.
    void Release(std::string& buffer, const std::string& address);
    // Moves `from`'s contents to `into` (empty) and stops counting them; returns the bytes to report
    // freed (Freed) once `into` has been let go.
    size_t TakeOut(std::string& from, std::string& into, const std::string& address);
    void Freed(size_t bytes) { _freed.Freed(bytes); }

private:
    void _Count(const std::string& address, size_t before, size_t after);

    const size_t _limit;
    FreedMemory& _freed;
    MakeRoom _makeRoom;
    size_t _held = 0;
    std::unordered_map<std::string, size_t> _heldBy;  // only addresses that hold something
};

// The lines of messages refused, shared by every connection of a server: a peer may send them at
// will, so each kind is written at most once every 10 s, counting the others.
struct RefusedMessageLines {
    LogThrottle tooBig{std::chrono::seconds{10}};
    LogThrottle noRoom{std::chrono::seconds{10}};
};

// The message a connection is receiving.
class MessageReader {
public:
    using Clock = std::chrono::steady_clock;

    enum class Outcome {
        Partial,   // held until the message is complete
        Complete,  // the whole message is ready
        TooBig,    // past the connection's limit: the connection is to be closed (1009)
        NoRoom,    // past the budget of all connections: the connection is to be closed (1009)
    };

    // A complete message: `message` is valid while this lives (and the fragment it came in).
    struct Message {
        std::string_view payload;
        bool binary = false;
        std::string buffer;  // the assembled fragments, when there were several
        size_t counted = 0;  // memory to report freed once the buffer is let go
    };

    // Of the peer `address`:`port` (named in log lines, and the key of its held memory); `lines`
    // outlives the reader.
    MessageReader(size_t limit, std::string address, uint16_t port, RefusedMessageLines& lines)
        : _limit(limit), _address(std::move(address)), _port(port), _lines(lines) {}

    // The largest message accepted.
    size_t Limit() const { return _limit; }
    void SetLimit(size_t bytes) { _limit = bytes; }

    // Takes the next fragment, received at `now`. On Complete, `message` holds the message; on
    // TooBig and NoRoom the message is dropped and a line logged naming the peer (throttled).
    Outcome Take(const Fragment& fragment, ReceiveBudget& budget, Message& message, Clock::time_point now = Clock::now());
    // Drops the message being received.
    void Release(ReceiveBudget& budget) {
        _active = false;
        budget.Release(_buffer, _address);
    }

    // A message is begun and not yet complete (more of it is to come).
    bool Unfinished() const { return _active; }
    // When the unfinished message began (its first bytes arrived).
    Clock::time_point Begun() const { return _begun; }
    // Bytes of the unfinished message received so far.
    size_t Received() const { return _buffer.size(); }
    // When the unfinished message is late: it has had `grace`, and `rate` bytes a second after
    // that for every byte it has sent. A message that keeps pace with a link of `rate` completes
    // in time whatever its size.
    Clock::time_point Deadline(Clock::duration grace, size_t rate) const;

private:
    size_t _limit;
    const std::string _address;
    const uint16_t _port;
    RefusedMessageLines& _lines;
    std::string _buffer;  // the fragments of the message being received
    bool _active = false;  // a message is begun and not complete
    bool _binary = false;
    Clock::time_point _begun;
};

}  // namespace qel::base::websocket
