// Reading: the assembly of a connection's received fragments into whole messages, within the
// connection's message limit and the budget of received data held for all connections together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// Received data held for unfinished messages, for all connections together, and the memory given
// back when it is let go.
class ReceiveBudget {
public:
    ReceiveBudget(size_t limit, FreedMemory& freed) : _limit(limit), _freed(freed) {}

    // Bytes held (the capacity of every connection's unfinished message).
    size_t Held() const { return _held; }
    // Appends `size` bytes to `buffer`, which may hold `bufferLimit` bytes at most; `rest` more are
    // announced for the frame. False, holding nothing more, when the budget has no room for it.
    bool Append(std::string& buffer, const char* data, size_t size, size_t rest, size_t bufferLimit);
    // Empties `buffer` and gives its memory back.
    void Release(std::string& buffer);
    // Moves `from`'s contents to `into` (empty) and stops counting them; returns the bytes to report
    // freed (Freed) once `into` has been let go.
    size_t TakeOut(std::string& from, std::string& into);
    void Freed(size_t bytes) { _freed.Freed(bytes); }

private:
    const size_t _limit;
    FreedMemory& _freed;
    size_t _held = 0;
};

// The message a connection is receiving.
class MessageReader {
public:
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

    explicit MessageReader(size_t limit) : _limit(limit) {}

    // The largest message accepted.
    size_t Limit() const { return _limit; }
    void SetLimit(size_t bytes) { _limit = bytes; }

    // Takes the next fragment. On Complete, `message` holds the message; on TooBig and NoRoom the
    // message is dropped and a line logged naming the peer (`address`:`port`).
    Outcome Take(const Fragment& fragment, ReceiveBudget& budget, Message& message, const std::string& address,
                 uint16_t port);
    // Drops the message being received.
    void Release(ReceiveBudget& budget) { budget.Release(_buffer); }

private:
    size_t _limit;
    std::string _buffer;  // the fragments of the message being received
    bool _active = false;
    bool _binary = false;
};

}  // namespace qel::base::websocket
