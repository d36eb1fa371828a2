/*
 * Follows both directions of an HTTP/2 connection at frame level and breaks it when the client
 * exceeds a limit on frames, header blocks, streams or pace. FromClient and FromServer take bytes
 * cut at any point; _TakeHeader rebuilds the frame headers, and _ClientFrame and _ServerFrame
 * apply the rules. The server's frames feed the client's account: its settings change the limits
 * and its answers give tokens back. Deadline and CheckTime cover what no byte would trigger, and
 * GoAway builds the closing frame.
 */
#include "core/api/http2_frame_check.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qel::core::api {

namespace {

// The 24 bytes a client sends before its first frame. The array also holds the terminating null,
// so its sizeof is one too many for a comparison length.
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint16_t kSettingMaxConcurrentStreams = 0x3;
constexpr uint16_t kSettingMaxFrameSize = 0x5;
// The largest frame size a peer may announce.
constexpr uint32_t kLargestFrameSize = (1u << 24) - 1;

const char* _ControlName(uint8_t type) {
    switch (type) {
        // DATA counts as a control frame only when it has no payload, hence the name.
        case Http2FrameCheck::kData:
            return "empty DATA";
        case Http2FrameCheck::kPriority:
            return "PRIORITY";
        case Http2FrameCheck::kRstStream:
            return "RST_STREAM";
        case Http2FrameCheck::kSettings:
            return "SETTINGS";
        case Http2FrameCheck::kPing:
            return "PING";
        case Http2FrameCheck::kWindowUpdate:
            return "WINDOW_UPDATE";
        default:
            return "control";
    }
}

uint32_t _Uint32(const uint8_t* p) {
    // Each byte is widened before the shift: as a plain int, a byte of 0x80 or more shifted by 24
    // would run into the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

// Refills by the time passed and then takes one token, so no timer is needed. With a burst of 10
// and 5 per second, an empty bucket holds 2.5 tokens after half a second, and 1.5 once one is
// taken.
bool Http2FrameCheck::Bucket::Take(Clock::time_point now, uint32_t burst, uint32_t perSecond) {
    const double elapsed = std::chrono::duration<double>(now - refilled).count();
    // A time at or before the last refill adds nothing and leaves `refilled` alone, so no span of
    // time is credited twice.
    if (elapsed > 0) {
        tokens = std::min<double>(burst, tokens + elapsed * perSecond);
        refilled = now;
    }
    if (tokens < 1) {
        return false;
    }
    tokens -= 1;
    return true;
}

// Returns one token without touching the refill time. The cap holds here too, so returned tokens
// cannot pile up beyond the burst.
void Http2FrameCheck::Bucket::Give(uint32_t burst) { tokens = std::min<double>(burst, tokens + 1); }

// The same sum as in Take, but nothing is stored, so looking at a bucket does not change it.
double Http2FrameCheck::Bucket::Level(Clock::time_point now, uint32_t burst, uint32_t perSecond) const {
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - refilled).count());
    return std::min<double>(burst, tokens + elapsed * perSecond);
}

// The caller sets how many new-stream tokens the connection starts with, capped at the burst.
// Grace, which lets streams opened before the settings go unpaid at first, needs at least half a
// burst: were the burst 100, 50 tokens would grant it and 49 would not.
Http2FrameCheck::Http2FrameCheck(Clock::time_point now, uint32_t newStreamTokens,
                                 std::shared_ptr<Bucket> addressStreams)
    : _start(now),
      _control{kControlFrameBurst, now},
      _newStreams{static_cast<double>(std::min(newStreamTokens, kNewStreamBurst)), now},
      _addressStreams(std::move(addressStreams)),
      _grace(newStreamTokens >= kNewStreamBurst / 2) {}

// Keeps the first reason, so later breaks do not hide the cause. It returns false so that a check
// can report and leave in one statement.
bool Http2FrameCheck::_Break(std::string reason) {
    if (_reason.empty()) {
        _reason = std::move(reason);
    }
    return false;
}

// Collects a frame header that may arrive in pieces: 4 bytes now and 5 later give `complete` on
// the second call. It returns the bytes used, and only a complete header overwrites the fields of
// the previous frame.
size_t Http2FrameCheck::_TakeHeader(Direction& d, const uint8_t* data, size_t size, bool& complete) {
    const size_t used = std::min(size, kFrameHeaderSize - d.headerFill);
    std::memcpy(d.header + d.headerFill, data, used);
    d.headerFill += used;
    complete = d.headerFill == kFrameHeaderSize;
    if (complete) {
        d.headerFill = 0;
        d.length = (uint32_t{d.header[0]} << 16) | (uint32_t{d.header[1]} << 8) | uint32_t{d.header[2]};
        d.type = d.header[3];
        d.flags = d.header[4];
        // The top bit of the stream identifier is reserved in HTTP/2 and is masked off.
        d.stream = _Uint32(d.header + 5) & 0x7fffffffu;
        d.payloadLeft = d.length;
    }
    return used;
}

bool Http2FrameCheck::FromClient(const uint8_t* data, size_t size, Clock::time_point now) {
    // A header block past its deadline is over, whatever these bytes would bring. The preface is
    // judged by the bytes: a client whose preface waited while the gate was busy sent it in time,
    // however the bytes were cut; a preface still short once all that came is read is CheckTime's.
    if (Broken() || (PrefaceDone() && !CheckTime(now))) {
        return false;
    }
    size_t at = 0;
    while (at < size && _prefaceFill < kPrefaceSize) {
        if (data[at] != static_cast<uint8_t>(kPreface[_prefaceFill])) {
            return _Break("no HTTP/2 preface");
        }
        ++_prefaceFill;
        ++at;
    }
    while (at < size) {
        // Payload is counted off, not stored. Each frame is judged on its header alone, before its
        // payload has arrived, so an oversized one breaks at once.
        if (_client.payloadLeft > 0) {
            const size_t skipped = std::min<size_t>(_client.payloadLeft, size - at);
            _client.payloadLeft -= static_cast<uint32_t>(skipped);
            at += skipped;
            continue;
        }
        bool complete = false;
        at += _TakeHeader(_client, data + at, size - at, complete);
        if (complete && !_ClientFrame(now)) {
            return false;
        }
    }
    return true;
}

bool Http2FrameCheck::_ClientFrame(Clock::time_point now) {
    const Direction& f = _client;
    if (f.length > _maxFrameSize) {
        return _Break("a frame of " + std::to_string(f.length) + " bytes");
    }
    if (_blockOpen) {
        // HTTP/2 allows nothing between the frames of a header block, not even frames of other
        // streams.
        if (f.type != kContinuation || f.stream != _blockStream) {
            return _Break("protocol: a frame inside a header block");
        }
        _blockBytes += f.length;
        ++_blockFrames;
    } else if (f.type == kContinuation) {
        return _Break("protocol: CONTINUATION outside a header block");
    }
    switch (f.type) {
        case kHeaders:
            // A client's streams have odd, rising numbers. After stream 5, HEADERS on 7 open a new
            // stream; on 5 they are trailers, and on 3 or 8 they open nothing here.
            if (f.stream > _lastClientStream && (f.stream & 1u) == 1u) {
                _lastClientStream = f.stream;
                // Once settled, or without grace, a stream pays its token on opening. Otherwise it
                // is entered as unpaid, and the debt falls due if it is reset.
                const bool paid = _settled || !_grace;
                if (paid && !_TakeNewStream(now)) {
                    return false;
                }
                _open[f.stream].paid = paid;
                ++_heldStreams;
                const uint32_t allowed = _settled ? _acknowledgedStreams : kStreamsBeforeSettings;
                // The new stream is already in the map, so the allowed number itself passes: with
                // 100 allowed, the 101st breaks.
                if (_open.size() > allowed) {
                    return _Break(std::to_string(_open.size()) + " open streams");
                }
            }
            // A request without a body ends with its HEADERS, and trailers end one that had a
            // body.
            if ((f.flags & kFlagEndStream) != 0) {
                if (auto found = _open.find(f.stream); found != _open.end()) {
                    _RequestEnded(found->second);
                }
            }
            // The block is opened even when this frame also ends it; the shared code below closes
            // it again. A block of one frame thus meets the same size limit as one with
            // continuations.
            _blockOpen = true;
            _blockStream = f.stream;
            _blockBytes = f.length;
            _blockFrames = 1;
            _blockStart = now;
            break;
        case kPushPromise:
            return _Break("protocol: PUSH_PROMISE from a client");
        case kData:
            // DATA for a stream that is unknown or whose request has ended adds nothing, so the
            // held bytes cover only requests still arriving.
            if (auto found = _open.find(f.stream); found != _open.end() && !found->second.requestEnded) {
                found->second.bytes += f.length;
                _heldBytes += f.length;
                if ((f.flags & kFlagEndStream) != 0) {
                    _RequestEnded(found->second);
                }
            }
            break;
        case kRstStream: {
            // A stream opened before the settings pays its token when its own client resets it.
            auto found = _open.find(f.stream);
            if (found != _open.end()) {
                // Copied first, because _Forget erases the entry and the iterator is invalid
                // afterwards.
                const bool paid = found->second.paid;
                _Forget(found);
                if (!paid && !_TakeNewStream(now)) {
                    return false;
                }
            }
            break;
        }
        case kSettings:
            // The acknowledgement of the server's settings (one that came before any is no answer).
            if ((f.flags & kFlagAck) != 0 && _settingsSent && !_settled) {
                _Settle();
            }
            break;
        default:
            break;
    }
    if (_blockOpen) {
        if (_blockBytes > kMaxHeaderBlock) {
            return _Break("a header block of " + std::to_string(_blockBytes) + " bytes");
        }
        if (_blockFrames > kMaxHeaderBlockFrames) {
            return _Break("a header block of " + std::to_string(_blockFrames) + " frames");
        }
        // Checked after the limits, so a last frame that takes the block over them still breaks.
        if ((f.flags & kFlagEndHeaders) != 0) {
            _blockOpen = false;
        }
        // Frames of a header block leave here and never draw on the control-frame bucket; size,
        // frame count and time bound them instead.
        return true;
    }
    // These frames cost a client next to nothing to send, and empty DATA does not even use up
    // flow-control window, so they are paced by a bucket of their own.
    const bool control = f.type == kRstStream || f.type == kPing || f.type == kSettings ||
                         f.type == kWindowUpdate || f.type == kPriority || (f.type == kData && f.length == 0);
    if (control && !_control.Take(now, kControlFrameBurst, kControlFramesPerSecond)) {
        return _Break(std::string(_ControlName(f.type)) + " frames too fast");
    }
    return true;
}

bool Http2FrameCheck::_TakeNewStream(Clock::time_point now) {
    // Both buckets or neither: a refused stream takes nothing from the address's other connections.
    if (_addressStreams && _addressStreams->Level(now, kAddressNewStreamBurst, kNewStreamsPerSecond) < 1) {
        return _Break("new streams too fast");
    }
    if (!_newStreams.Take(now, kNewStreamBurst, kNewStreamsPerSecond)) {
        return _Break("new streams too fast");
    }
    if (_addressStreams) {
        // The level check above found a token for this same `now`, so the result is not looked at.
        _addressStreams->Take(now, kAddressNewStreamBurst, kNewStreamsPerSecond);
    }
    return true;
}

// Takes the stream out of the held counters: one that had received 300 bytes lowers _heldStreams
// by 1 and _heldBytes by 300. The flag makes a second call harmless, which matters because _Forget
// calls this for ended requests too.
void Http2FrameCheck::_RequestEnded(OpenStream& stream) {
    if (!stream.requestEnded) {
        stream.requestEnded = true;
        --_heldStreams;
        _heldBytes -= stream.bytes;
        stream.bytes = 0;
    }
}

// Settles the held counters before erasing, or a stream reset in mid-request would be counted as
// held for good. The iterator must be valid and is not usable afterwards.
void Http2FrameCheck::_Forget(std::unordered_map<uint32_t, OpenStream>::iterator stream) {
    _RequestEnded(stream->second);
    _open.erase(stream);
}

void Http2FrameCheck::_Settle() {
    _settled = true;
    // Settings that left the concurrency open leave it at what a client may open before them.
    _acknowledgedStreams = _announcedStreams != 0 ? _announcedStreams : kStreamsBeforeSettings;
}

// Counts the tokens missing from the connection's bucket plus the open streams that have not paid.
// With a burst of 100, 97.6 tokens left and 3 unpaid streams, the result is 2 + 3 = 5.
uint32_t Http2FrameCheck::Spent(Clock::time_point now) const {
    const double left = _newStreams.Level(now, kNewStreamBurst, kNewStreamsPerSecond);
    size_t unpaid = 0;
    for (const auto& entry : _open) {
        unpaid += entry.second.paid ? 0 : 1;
    }
    return static_cast<uint32_t>(std::lround(kNewStreamBurst - left) + unpaid);
}

// The next time at which CheckTime would have something to do, or nothing when the connection is
// broken or waits for no answer. Until the preface is complete only its limit counts; after that
// it is the earlier of the header-block and settings limits.
std::optional<Http2FrameCheck::Clock::time_point> Http2FrameCheck::Deadline() const {
    if (Broken()) {
        return std::nullopt;
    }
    if (!PrefaceDone()) {
        return _start + kPrefaceTime;
    }
    std::optional<Clock::time_point> next;
    if (_blockOpen) {
        next = _blockStart + kHeaderBlockTime;
    }
    if (!_settled && _settingsSent && (!next || *_settingsSent + kSettingsAckTime < *next)) {
        next = *_settingsSent + kSettingsAckTime;
    }
    return next;
}

// Compares with >=, so a call exactly at the time Deadline gave already takes effect.
bool Http2FrameCheck::CheckTime(Clock::time_point now) {
    if (Broken()) {
        return false;
    }
    if (!PrefaceDone() && now - _start >= kPrefaceTime) {
        return _Break("no HTTP/2 preface within 10 s");
    }
    if (_blockOpen && now - _blockStart >= kHeaderBlockTime) {
        return _Break("a header block unfinished for 1 s");
    }
    // A late acknowledgement is no break. The settings are simply taken as in force, which ends
    // the grace: streams opened from now on pay at once.
    if (!_settled && _settingsSent && now - *_settingsSent >= kSettingsAckTime) {
        _Settle();
    }
    return true;
}

bool Http2FrameCheck::FromServer(const uint8_t* data, size_t size, Clock::time_point now) {
    // Remembered for GoAway, which has to know whether the server's own first frame has gone out.
    _serverSpoke = _serverSpoke || size > 0;
    size_t at = 0;
    while (at < size) {
        if (_server.payloadLeft > 0) {
            const size_t taken = std::min<size_t>(_server.payloadLeft, size - at);
            // Only the payload of real settings is read; an acknowledgement carries none. It goes
            // byte by byte because one entry may be split between two calls.
            if (_server.type == kSettings && (_server.flags & kFlagAck) == 0) {
                for (size_t i = 0; i < taken; ++i) {
                    _ServerSettingsByte(data[at + i]);
                }
            }
            _server.payloadLeft -= static_cast<uint32_t>(taken);
            at += taken;
            continue;
        }
        bool complete = false;
        at += _TakeHeader(_server, data + at, size - at, complete);
        if (complete) {
            // The frames go on being followed after a break: the gate's GOAWAY needs their bounds.
            _ServerFrame(now);
        }
    }
    return !Broken();
}

bool Http2FrameCheck::_ServerFrame(Clock::time_point now) {
    const Direction& f = _server;
    // Each frame starts with a fresh entry, so a partial one left by the frame before cannot shift
    // the fields.
    _settingFill = 0;
    // Only the first settings frame starts the wait for the acknowledgement; later ones do not
    // extend it.
    if (f.type == kSettings && (f.flags & kFlagAck) == 0 && !_settingsSent) {
        _settingsSent = now;
    }
    // What the server sends, a client answers: a ping or settings with their acknowledgements, a
    // message with window updates, an answer's end with a reset of its own side. Those answers are
    // paced by the server and do not count against the client.
    const bool answerable = (f.type == kData && f.length > 0) ||
                            ((f.type == kPing || f.type == kSettings) && (f.flags & kFlagAck) == 0) ||
                            (f.type == kHeaders && (f.flags & kFlagEndStream) != 0);
    if (answerable) {
        _control.Give(kControlFrameBurst);
    }
    const bool ended = ((f.type == kHeaders || f.type == kData) && (f.flags & kFlagEndStream) != 0);
    if (ended || f.type == kRstStream) {
        // A stream the server answered to its end gives its token back; one the server refused or
        // reset does not, and one opened before the settings, which took none, pays it now: a
        // client whose streams the server ends early (refused, or reset for want of memory) opens
        // no more than one that resets them itself. One opened before the settings and answered
        // took none and gives none back.
        auto found = _open.find(f.stream);
        if (found != _open.end()) {
            const bool paid = found->second.paid;
            _Forget(found);
            if (ended && paid) {
                _newStreams.Give(kNewStreamBurst);
                if (_addressStreams) {
                    _addressStreams->Give(kAddressNewStreamBurst);
                }
            } else if (!ended && !paid && !Broken()) {
                return _TakeNewStream(now);
            }
        }
    }
    return true;
}

// Gathers one settings entry, a 2-byte identifier and a 4-byte value, and acts when it is full.
// The bytes 00 03 00 00 00 64 give identifier 3 and value 100, so 100 streams are announced.
void Http2FrameCheck::_ServerSettingsByte(uint8_t byte) {
    _setting[_settingFill++] = byte;
    if (_settingFill < sizeof(_setting)) {
        return;
    }
    _settingFill = 0;
    const uint16_t id = static_cast<uint16_t>((_setting[0] << 8) | _setting[1]);
    const uint32_t value = _Uint32(_setting + 2);
    // The limit is only ever raised, and values beyond what HTTP/2 permits are ignored.
    if (id == kSettingMaxFrameSize && value > _maxFrameSize && value <= kLargestFrameSize) {
        _maxFrameSize = value;
    } else if (id == kSettingMaxConcurrentStreams) {
        // Zero in _announcedStreams means that nothing was announced, so an announced 0 is stored
        // as 1 to keep the two apart.
        _announcedStreams = std::max(value, 1u);
    }
}

// Builds the bytes that close the connection: a GOAWAY frame with the last client stream and the
// error code, both in network byte order. A last stream of 5 is written as 0, 0, 0, 5.
std::string Http2FrameCheck::GoAway() const {
    std::string settings(kFrameHeaderSize, '\0');
    settings[3] = static_cast<char>(kSettings);
    std::string frame(kFrameHeaderSize + 8, '\0');
    frame[2] = 8;
    frame[3] = static_cast<char>(kGoAway);
    const uint32_t last = _lastClientStream;
    const uint32_t code = kEnhanceYourCalm;
    for (int i = 0; i < 4; ++i) {
        frame[9 + i] = static_cast<char>((last >> (24 - 8 * i)) & 0xff);
        frame[13 + i] = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
    }
    // HTTP/2 wants the server's first frame to be SETTINGS. If the server has sent nothing yet, an
    // empty one, just a header with length 0, goes ahead of the GOAWAY.
    return _serverSpoke ? frame : settings + frame;
}

}  // namespace qel::core::api
