// Writing: a connection's queue of outgoing frames, written a frame or a batch of frames at a time,
// and the count of what waits for all connections together.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "base/websocket/freed_memory.h"

struct lws;

namespace qel::base::websocket {

// Outgoing data waiting for all connections together, and the memory given back once it is sent.
class SendTotal {
public:
    explicit SendTotal(FreedMemory& freed) : _freed(freed) {}

    size_t Bytes() const { return _bytes; }
    void Add(size_t bytes) { _bytes += bytes; }
    void Remove(size_t bytes) { _bytes -= bytes; }
    void Freed(size_t bytes) { _freed.Freed(bytes); }

private:
    FreedMemory& _freed;
    size_t _bytes = 0;
};

// One connection's frames, in the order they go out.
class SendQueue {
public:
    bool Empty() const { return _frames.empty(); }
    size_t Bytes() const { return _bytes; }

    // Queues a frame. True when the queue was empty: the connection must ask for its writable
    // callback (one with frames waiting has asked already, and asks again while frames are left).
    bool Push(std::string_view payload, bool binary, SendTotal& total);
    // Writes the frame at the head of the queue, with those behind it that fit in one write.
    // Negative when the write failed.
    int Write(struct lws* wsi, SendTotal& total);
    // Drops every frame.
    void Clear(SendTotal& total);

private:
    struct Frame {
        std::string buffer;  // the library's header room followed by the payload
        bool binary;
    };

    std::deque<Frame> _frames;
    size_t _bytes = 0;
};

}  // namespace qel::base::websocket
