#include "base/websocket/send_queue.h"

#include <algorithm>
#include <utility>

#include "base/websocket/lws_glue.h"

namespace qel::base::websocket {

namespace {

// The most a write of several waiting frames carries, and the longest header of a frame in it: a
// frame of 64 KiB or more goes alone, framed by the library.
constexpr size_t kWriteBatch = 64 * 1024;
constexpr size_t kMaxFrameHeader = 4;
static_assert(kWriteBatch - kMaxFrameHeader <= 0xFFFF, "a frame in a batch has at most a 16-bit length");

// A final, unmasked frame's header: FIN and opcode, then the payload length in 7 or 7+16 bits.
void _AppendFrameHeader(std::string& out, bool binary, size_t size) {
    out.push_back(static_cast<char>(0x80 | (binary ? 0x2 : 0x1)));
    if (size < 126) {
        out.push_back(static_cast<char>(size));
    } else {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xFF));
    }
}

}  // namespace

bool SendQueue::Push(std::string_view payload, bool binary, SendTotal& total) {
    Frame frame;
    frame.buffer.reserve(library::kHeaderRoom + payload.size());
    frame.buffer.assign(library::kHeaderRoom, '\0');
    frame.buffer.append(payload.data(), payload.size());
    frame.binary = binary;
    const bool wasEmpty = _frames.empty();
    _frames.push_back(std::move(frame));
    _bytes += payload.size();
    total.Add(payload.size());
    return wasEmpty;
}

// Several waiting frames leave in one write: the frames that fit in kWriteBatch bytes, framed
// here as the library frames them (final, unmasked; no extension is in use). One frame per writable
// callback costs a loop turn, two changes of the poll and a send per frame, and the peer a read per
// frame, when hundreds are queued at once (the answer to a subscription). What the socket does not
// take at once the library keeps and sends before anything else.
int SendQueue::Write(struct lws* wsi, SendTotal& total) {
    const size_t room = library::kHeaderRoom;
    size_t size = _frames.front().buffer.size() - room;
    if (_frames.size() == 1 || size + kMaxFrameHeader > kWriteBatch) {
        Frame frame = std::move(_frames.front());
        _frames.pop_front();
        _bytes -= size;
        total.Remove(size);
        auto* payload = reinterpret_cast<unsigned char*>(frame.buffer.data()) + room;
        int written = library::Write(wsi, payload, size,
                                     frame.binary ? library::WriteKind::Binary : library::WriteKind::Text);
        total.Freed(frame.buffer.capacity());
        return written < 0 ? -1 : 0;
    }
    std::string batch(room, '\0');
    batch.reserve(room + std::min(kWriteBatch, _bytes + _frames.size() * kMaxFrameHeader));
    size_t freed = 0;
    while (!_frames.empty()) {
        const Frame& frame = _frames.front();
        size = frame.buffer.size() - room;
        if (batch.size() - room + kMaxFrameHeader + size > kWriteBatch) {
            break;
        }
        _AppendFrameHeader(batch, frame.binary, size);
        batch.append(frame.buffer, room, size);
        _bytes -= size;
        total.Remove(size);
        freed += frame.buffer.capacity();
        _frames.pop_front();
    }
    auto* bytes = reinterpret_cast<unsigned char*>(batch.data()) + room;
    int written = library::Write(wsi, bytes, batch.size() - room, library::WriteKind::Raw);
    total.Freed(freed);
    return written < 0 ? -1 : 0;
}

void SendQueue::Clear(SendTotal& total) {
    size_t held = 0;
    for (const Frame& frame : _frames) {
        held += frame.buffer.capacity();
    }
    std::deque<Frame>().swap(_frames);
    total.Remove(_bytes);
    _bytes = 0;
    total.Freed(held);
}

}  // namespace qel::base::websocket
