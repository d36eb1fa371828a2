#include "base/websocket/message_reader.h"

#include <easylogging++.h>

#include <algorithm>

namespace qel::base::websocket {

size_t ReceiveBudget::HeldBy(const std::string& address) const {
    auto found = _heldBy.find(address);
    return found != _heldBy.end() ? found->second : 0;
}

std::optional<std::pair<std::string, size_t>> ReceiveBudget::LargestHolder() const {
    std::optional<std::pair<std::string, size_t>> largest;
    for (const auto& holder : _heldBy) {
        if (!largest || holder.second > largest->second) {
            largest = holder;
        }
    }
    return largest;
}

void ReceiveBudget::_Count(const std::string& address, size_t before, size_t after) {
    if (after == before) {
        return;
    }
    size_t& held = _heldBy[address];
    held = held + after - std::min(held, before);
    _held = _held + after - std::min(_held, before);
    if (held == 0) {
        _heldBy.erase(address);
    }
}

bool ReceiveBudget::Append(std::string& buffer, const std::string& address, const char* data, size_t size,
                           size_t rest, size_t bufferLimit) {
    const size_t needed = buffer.size() + size;
    while (needed > buffer.capacity()) {
        const size_t before = FreedMemory::HeapBytes(buffer);
        // Twice as much as held (few copies), but no further than the frame's announced end (so at
        // most twice what has arrived) nor than the buffer's limit (the caller has checked that the
        // frame fits in it); just what is needed when the budget has no more.
        size_t room = std::max(needed, std::min({2 * buffer.capacity(), needed + rest, bufferLimit}));
        if (_held - std::min(_held, before) + room > _limit) {
            room = needed;
        }
        if (_held - std::min(_held, before) + room <= _limit) {
            // A new string takes the room asked for exactly (growing one in place may double it).
            {
                std::string grown;
                grown.reserve(room);
                grown.append(buffer);
                grown.swap(buffer);
            }
            _Count(address, before, FreedMemory::HeapBytes(buffer));
            _freed.Freed(before);
            break;
        }
        // Another address may give way; the buffer's memory is looked at again afterwards.
        if (!_makeRoom || !_makeRoom(address, room - std::min(room, before))) {
            return false;
        }
    }
    buffer.append(data, size);
    return true;
}

void ReceiveBudget::Release(std::string& buffer, const std::string& address) {
    const size_t counted = FreedMemory::HeapBytes(buffer);
    std::string().swap(buffer);
    _Count(address, counted, 0);
    _freed.Freed(counted);
}

size_t ReceiveBudget::TakeOut(std::string& from, std::string& into, const std::string& address) {
    into.swap(from);
    const size_t counted = FreedMemory::HeapBytes(into);
    _Count(address, counted, 0);
    return counted;
}

MessageReader::Clock::time_point MessageReader::Deadline(Clock::duration grace, size_t rate) const {
    const auto pace = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(rate > 0 ? static_cast<double>(_buffer.size()) / static_cast<double>(rate) : 0.0));
    return _begun + grace + pace;
}

MessageReader::Outcome MessageReader::Take(const Fragment& fragment, ReceiveBudget& budget, Message& message,
                                           Clock::time_point now) {
    if (!_active) {
        _active = true;
        _binary = fragment.binary;
        _begun = now;
        budget.Release(_buffer, _address);
    }
    // The message as long as the frame being received announces it: refused with the first bytes
    // of a frame whose header announces more than the connection may send, before anything of it
    // is held.
    const size_t rest = fragment.rest;
    if (rest > _limit || _buffer.size() + fragment.size > _limit - rest) {
        if (const size_t times = _lines.tooBig.Add(now)) {
            LOG(WARNING) << "WebSocket message from " << _address << ":" << _port << " of "
                         << _buffer.size() + fragment.size + rest << " bytes or more exceeds " << _limit
                         << " bytes; closing the connection; " << times << " closed so since the last such line";
        }
        Release(budget);
        return Outcome::TooBig;
    }
    message.payload = std::string_view(fragment.data, fragment.size);
    const bool held = !fragment.final || !_buffer.empty();
    if (held) {
        // Held until the message is complete, within the budget of all connections together.
        if (!budget.Append(_buffer, _address, fragment.data, fragment.size, rest, _limit)) {
            if (const size_t times = _lines.noRoom.Add(now)) {
                LOG(WARNING) << "WebSocket message from " << _address << ":" << _port << " does not fit: "
                             << budget.Held() << " bytes of unfinished messages are held already, "
                             << budget.HeldBy(_address) << " of them from " << _address
                             << ", the most of any address; closing the connection; " << times
                             << " closed so since the last such line";
            }
            Release(budget);
            return Outcome::NoRoom;
        }
        if (!fragment.final) {
            return Outcome::Partial;
        }
    }
    // Taken out of the reader: the message's handler may end the connection meanwhile.
    message.counted = budget.TakeOut(_buffer, message.buffer, _address);
    if (held) {
        message.payload = message.buffer;
    }
    message.binary = _binary;
    _active = false;
    return Outcome::Complete;
}

}  // namespace qel::base::websocket
