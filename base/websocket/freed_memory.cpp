#include "base/websocket/freed_memory.h"

#include <malloc.h>

namespace qel::base::websocket {

namespace {

// Freed memory beyond which it is given back to the system at once.
constexpr size_t kTrimThreshold = 4 * 1024 * 1024;

}  // namespace

size_t FreedMemory::HeapBytes(const std::string& buffer) {
    static const size_t kInPlace = std::string().capacity();  // held inside the string object itself
    return buffer.capacity() > kInPlace ? buffer.capacity() - kInPlace : 0;
}

void FreedMemory::Freed(size_t bytes) {
    _freedBytes += bytes;
    if (_freedBytes >= kTrimThreshold) {
        _freedBytes = 0;
        malloc_trim(0);
    }
}

}  // namespace qel::base::websocket
