#include "base/websocket/message_reader.h"

#include <easylogging++.h>

#include <algorithm>

namespace qel::base::websocket {

bool ReceiveBudget::Append(std::string& buffer, const char* data, size_t size, size_t rest, size_t bufferLimit) {
    const size_t before = buffer.capacity();
    const size_t needed = buffer.size() + size;
    if (needed > before) {
        // Room for the rest of the frame when the library knows it, else twice as much (few copies);
        // just what is needed when the budget has no more. Never more than the buffer's limit (the
        // caller has checked that the frame fits in it).
        const size_t exact = needed + rest;
        size_t room = std::max(exact, std::min(2 * before, bufferLimit));
        if (_held - before + room > _limit) {
            room = exact;
        }
        if (_held - before + room > _limit) {
            return false;
        }
        buffer.reserve(room);
    }
    buffer.append(data, size);
    _held += buffer.capacity() - before;
    return true;
}

void ReceiveBudget::Release(std::string& buffer) {
    const size_t counted = FreedMemory::HeapBytes(buffer);
    std::string().swap(buffer);
    _held -= std::min(_held, counted);
    _freed.Freed(counted);
}

size_t ReceiveBudget::TakeOut(std::string& from, std::string& into) {
    into.swap(from);
    const size_t counted = FreedMemory::HeapBytes(into);
    _held -= std::min(_held, counted);
    return counted;
}

MessageReader::Outcome MessageReader::Take(const Fragment& fragment, ReceiveBudget& budget, Message& message,
                                           const std::string& address, uint16_t port) {
    if (!_active) {
        _active = true;
        _binary = fragment.binary;
        Release(budget);
    }
    // The message as long as the frame being received announces it: refused with the first bytes
    // of a frame whose header announces more than the connection may send, before anything of it
    // is held.
    const size_t rest = fragment.rest;
    if (rest > _limit || _buffer.size() + fragment.size > _limit - rest) {
        LOG(WARNING) << "WebSocket message from " << address << ":" << port << " of "
                     << _buffer.size() + fragment.size + rest << " bytes or more exceeds " << _limit
                     << " bytes; closing the connection";
        _active = false;
        Release(budget);
        return Outcome::TooBig;
    }
    message.payload = std::string_view(fragment.data, fragment.size);
    const bool held = !fragment.final || !_buffer.empty();
    if (held) {
        // Held until the message is complete, within the budget of all connections together.
        if (!budget.Append(_buffer, fragment.data, fragment.size, rest, _limit)) {
            LOG(WARNING) << "WebSocket message from " << address << ":" << port
                         << " does not fit: " << budget.Held() << " bytes of unfinished messages are held"
                         << " already; closing the connection";
            _active = false;
            Release(budget);
            return Outcome::NoRoom;
        }
        if (!fragment.final) {
            return Outcome::Partial;
        }
    }
    // Taken out of the reader: the message's handler may end the connection meanwhile.
    message.counted = budget.TakeOut(_buffer, message.buffer);
    if (held) {
        message.payload = message.buffer;
    }
    message.binary = _binary;
    _active = false;
    return Outcome::Complete;
}

}  // namespace qel::base::websocket
