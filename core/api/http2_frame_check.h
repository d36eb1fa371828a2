// Checks the HTTP/2 frames a client of a gRPC end point sends, before gRPC reads them.
//
// gRPC 1.51 reads whatever a connection brings and bounds none of what cheap frames make it hold:
// a header block that never ends (every CONTINUATION's fields kept until the block's end), streams
// opened and reset at once, control frames answered one by one. The check reads only the
// connection preface and each frame's 9-byte header (length, type, flags, stream), never decodes
// a header field, and keeps a few counters per connection; the bytes pass on unchanged. It also
// follows the frames the server sends back: their boundaries (where the gate may add a GOAWAY of
// its own), the server's announced SETTINGS_MAX_FRAME_SIZE and SETTINGS_MAX_CONCURRENT_STREAMS,
// and which streams the server has ended.
//
// A client breaks the check when it sends: anything but the preface first, or nothing for
// kPrefaceTime; a frame longer than the
// server's maximum frame size; a header block (HEADERS and its CONTINUATIONs) over kMaxHeaderBlock
// bytes or kMaxHeaderBlockFrames frames, or one still open kHeaderBlockTime after it began; a
// frame inside a header block other than its CONTINUATION, a CONTINUATION outside one, a
// PUSH_PROMISE; control frames (RST_STREAM, PING, SETTINGS, WINDOW_UPDATE, PRIORITY, empty DATA)
// faster than kControlFramesPerSecond after a burst of kControlFrameBurst, where each frame of the
// server that a client answers (a message, a ping, settings, the end of a stream) gives one back
// (a client making many calls in a row answers each); new streams faster than
// kNewStreamsPerSecond after a burst of kNewStreamBurst, where a stream the server answers to its
// end gives its token back (a client whose calls are answered is paced by the server, one whose
// streams are reset, by itself or by the server, is not); more streams open at once than the
// server allows (kStreamsBeforeSettings until the client has acknowledged the server's settings or
// their grace has run out).
//
// Until then a client does not know the server's bounds, and one that starts many calls at once on
// a new connection opens them all: such streams take no token when they open, only when either
// side resets one of them (the client itself, or the server refusing what it cannot hold). Those
// the server answers cost the client nothing, and a client that opens and resets streams before it
// acknowledges the settings meets the same bound as one that does so after. The grace has a
// deadline: kSettingsAckTime after the server's settings went out, a client that has not
// acknowledged them is held to them as if it had (new streams take tokens, and one beyond the
// server's concurrency breaks the check); the streams it opened meanwhile are left to finish.
//
// What a reconnect would renew is the caller's to keep per address: a check starts with the
// new-stream tokens its caller gives it (fewer than the burst when its address spent them on
// connections before; one left with less than half of them has no grace before the settings), and Spent says what
// the connection used up, to be carried to the address's next connection.
//
// Held counts what the client makes the server hold for requests it has not finished (a stream
// whose request has not ended, with the request bytes sent so far), so that the caller can bound
// it over all connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace qel::core::api {

class Http2FrameCheck {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr size_t kPrefaceSize = 24;
    static constexpr size_t kFrameHeaderSize = 9;
    static constexpr uint32_t kDefaultMaxFrameSize = 16384;
    // A header block: an app's largest (a call's path, deadline and metadata) takes a few hundred bytes.
    static constexpr uint32_t kMaxHeaderBlock = 16 * 1024;
    // A client splits a header block only where it exceeds the maximum frame size (16 KiB): no
    // block within kMaxHeaderBlock needs more than its HEADERS frame and one CONTINUATION.
    static constexpr uint32_t kMaxHeaderBlockFrames = 2;
    static constexpr std::chrono::milliseconds kHeaderBlockTime{1000};
    // A client sends the preface as soon as it has connected; gRPC gets the connection only then,
    // so the gate closes one that stays silent (gRPC's own listener gave it 120 s).
    static constexpr std::chrono::seconds kPrefaceTime{10};
    // An app makes at most ten calls a second, each with a few control frames (the end of its
    // request, window updates, a bandwidth probe's ping).
    static constexpr uint32_t kControlFrameBurst = 200;
    static constexpr uint32_t kControlFramesPerSecond = 100;
    static constexpr uint32_t kNewStreamBurst = 64;
    static constexpr uint32_t kNewStreamsPerSecond = 20;
    // The burst of the bucket an address's open connections share (at the same rate): room for
    // the calls of 32 connections with the server's 8 streams each open at once, as a device whose
    // apps each keep a connection may have; what it sustains stays that of one connection.
    static constexpr uint32_t kAddressNewStreamBurst = 256;
    // Streams a client may hold open before it has acknowledged the server's settings. Clients
    // open streams before they have read them: those built on nghttp2 (h2load, Node's grpc-js)
    // up to 100 at once, nghttp2's own bound until the settings come.
    static constexpr uint32_t kStreamsBeforeSettings = 128;
    // How long a client may leave the server's settings unacknowledged (a client answers them as
    // soon as it has read them).
    static constexpr std::chrono::seconds kSettingsAckTime{2};
    // What the server holds for a stream whose request is unfinished, besides its bytes (gRPC keeps
    // some 12 KiB for each call it has begun to read).
    static constexpr size_t kStreamCost = 16 * 1024;

    // Frame types.
    enum Type : uint8_t {
        kData = 0x0,
        kHeaders = 0x1,
        kPriority = 0x2,
        kRstStream = 0x3,
        kSettings = 0x4,
        kPushPromise = 0x5,
        kPing = 0x6,
        kGoAway = 0x7,
        kWindowUpdate = 0x8,
        kContinuation = 0x9,
    };
    static constexpr uint8_t kFlagEndStream = 0x1;
    static constexpr uint8_t kFlagAck = 0x1;
    static constexpr uint8_t kFlagEndHeaders = 0x4;
    static constexpr uint32_t kEnhanceYourCalm = 0xb;

    // A token bucket refilled continuously, up to its burst.
    struct Bucket {
        double tokens;
        Clock::time_point refilled;
        bool Take(Clock::time_point now, uint32_t burst, uint32_t perSecond);
        void Give(uint32_t burst);
        // The tokens at `now`, refilled.
        double Level(Clock::time_point now, uint32_t burst, uint32_t perSecond) const;
    };

    // `newStreamTokens`: the new-stream tokens the connection starts with (at most kNewStreamBurst);
    // fewer than half the burst leave it no grace before the settings. `addressStreams`: the
    // new-stream bucket of the client's address, shared by all its open connections (the same
    // burst and rate): a new stream takes a token of both, so that connections opened side by side
    // do not multiply what one address may open a second. None: the connection's own bucket alone.
    explicit Http2FrameCheck(Clock::time_point now, uint32_t newStreamTokens = kNewStreamBurst,
                             std::shared_ptr<Bucket> addressStreams = nullptr);

    // Takes the next bytes from the client; false once the client has broken the check (Reason
    // says how; every later call is false too). Bytes of the preface count whenever they are read:
    // its deadline is CheckTime's, which the caller asks after it has read what came.
    bool FromClient(const uint8_t* data, size_t size, Clock::time_point now);
    // Takes the next bytes from the server; false once the client has broken the check (a stream
    // the server ended early costs a token the client may not have).
    bool FromServer(const uint8_t* data, size_t size, Clock::time_point now);
    // The time by which the preface must have come, the open header block must end or the
    // server's settings must be acknowledged; none otherwise.
    std::optional<Clock::time_point> Deadline() const;
    // Checks the deadlines of the preface and of the open header block, and holds a client that
    // has not acknowledged the settings in time to them; false once broken.
    bool CheckTime(Clock::time_point now);

    bool Broken() const { return !_reason.empty(); }
    const std::string& Reason() const { return _reason; }
    // The server's bytes so far end at a frame boundary (a GOAWAY may follow them).
    bool ServerAtFrameBoundary() const { return _server.headerFill == 0 && _server.payloadLeft == 0; }
    // The client has sent the preface: it speaks HTTP/2 and may be told why it is closed.
    bool PrefaceDone() const { return _prefaceFill == kPrefaceSize; }
    // The GOAWAY frame (ENHANCE_YOUR_CALM) that ends the connection, naming the client's last
    // stream; after an empty SETTINGS frame when the server has sent nothing yet (a server's first
    // frame must be its SETTINGS).
    std::string GoAway() const;
    size_t OpenStreams() const { return _open.size(); }
    // What the client makes the server hold for its unfinished requests: kStreamCost for each
    // stream whose request has not ended, and the request bytes sent on them.
    size_t Held() const { return _heldStreams * kStreamCost + _heldBytes; }
    // The streams whose request has not ended.
    size_t UnfinishedRequests() const { return _heldStreams; }
    // The new-stream tokens the connection used up by `now`: those taken and not yet refilled or
    // given back, and one for each stream still open that took none.
    uint32_t Spent(Clock::time_point now) const;
    // The client is held to the server's settings (it acknowledged them, or their grace ran out).
    bool Settled() const { return _settled; }

private:
    struct Direction {
        uint8_t header[kFrameHeaderSize] = {};
        size_t headerFill = 0;
        uint32_t payloadLeft = 0;
        uint8_t type = 0;
        uint8_t flags = 0;
        uint32_t stream = 0;
        uint32_t length = 0;
    };
    struct OpenStream {
        bool paid = false;          // took its token when it opened
        bool requestEnded = false;  // the client ended its side
        uint32_t bytes = 0;         // request bytes while the request is unfinished
    };

    bool _Break(std::string reason);
    // Collects a frame header from `data`; returns the bytes it used and whether one is complete.
    static size_t _TakeHeader(Direction& d, const uint8_t* data, size_t size, bool& complete);
    bool _ClientFrame(Clock::time_point now);
    // Takes a new stream's token; false, and broken, when none is left.
    bool _TakeNewStream(Clock::time_point now);
    bool _ServerFrame(Clock::time_point now);
    // The client's side of an open stream ended (its request complete), or the stream closed.
    void _RequestEnded(OpenStream& stream);
    void _Forget(std::unordered_map<uint32_t, OpenStream>::iterator stream);
    // Holds the client to the server's settings from now on.
    void _Settle();
    void _ServerSettingsByte(uint8_t byte);

    std::string _reason;
    Clock::time_point _start;
    size_t _prefaceFill = 0;
    Direction _client;
    Direction _server;
    bool _serverSpoke = false;

    // The open header block.
    bool _blockOpen = false;
    uint32_t _blockStream = 0;
    uint32_t _blockBytes = 0;
    uint32_t _blockFrames = 0;
    Clock::time_point _blockStart;

    Bucket _control;
    Bucket _newStreams;
    std::shared_ptr<Bucket> _addressStreams;
    uint32_t _lastClientStream = 0;
    // Streams opened by the client that neither side has ended.
    std::unordered_map<uint32_t, OpenStream> _open;
    size_t _heldStreams = 0;
    size_t _heldBytes = 0;
    // Streams open before the settings take no token (a connection that starts in debt has none).
    bool _grace = true;
    bool _settled = false;
    std::optional<Clock::time_point> _settingsSent;

    // The server's settings as announced, and as the client has acknowledged them.
    uint32_t _maxFrameSize = kDefaultMaxFrameSize;
    uint32_t _announcedStreams = 0;  // 0: not announced
    uint32_t _acknowledgedStreams = 0;
    uint8_t _setting[6] = {};
    size_t _settingFill = 0;
};

}  // namespace qel::core::api
