// Memory the WebSocket layer gives back: large buffers of messages and queues that are done with.
#pragma once

#include <cstddef>
#include <string>

namespace qel::base::websocket {

class FreedMemory {
public:
    // The heap memory a buffer holds (none while its text fits inside the string object itself).
    static size_t HeapBytes(const std::string& buffer);

    // Notes `bytes` given back; returns what has gathered to the system once it is enough: the
    // allocator keeps freed memory for later use, and large buffers of peers that have gone would
    // otherwise stay with the process.
    void Freed(size_t bytes);

private:
    size_t _freedBytes = 0;  // freed since memory was last given back
};

}  // namespace qel::base::websocket
