// The glue between the WebSocket server and libwebsockets: the library's context run on our libuv
// loop as a foreign loop, its callbacks turned into calls of the server's, its release, and the few
// operations the server makes on the library's connection objects. Only this part includes the
// library's header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/stranger_budget.h"
#include "base/uv/loop.h"
#include "base/uv/poll.h"
#include "base/uv/timer.h"

struct lws;
struct lws_context;
struct lws_vhost;

namespace qel::base::websocket {

// What the library reports about an open WebSocket connection (or one being opened).
enum class LibraryEvent {
    Established,  // the handshake is complete
    Receive,      // a fragment of a message
    Pong,
    Writable,     // the socket takes a write
    PeerClose,    // the peer's close frame (its payload)
    Closed,       // the connection has ended
};

// The server's side of the library's callbacks.
class LibraryEvents {
public:
    virtual ~LibraryEvents() = default;
    // The library has accepted socket `fd` and will make a connection object of it; false closes it
    // at once.
    virtual bool OnSocketAdmission(int fd) = 0;
    // The library has made its connection object of an accepted socket.
    virtual void OnSocketAccepted(struct lws* wsi) = 0;
    // The library frees a connection object: its socket is closed.
    virtual void OnSocketFreed(struct lws* wsi) = 0;
    // A handshake refused for its Origin header (see LibraryContext::OriginRule), to be logged.
    virtual void OnOriginRefused(struct lws* wsi, std::string_view origin, std::string_view host) = 0;
    // An event of a WebSocket connection; the library drops the connection when the result is
    // nonzero (with the close frame set by SetCloseReason, if any).
    virtual int OnEvent(struct lws* wsi, LibraryEvent event, const void* in, size_t len) = 0;
};

// The library's context of one server. Everything runs on the loop thread.
class LibraryContext {
public:
    // Asked about every handshake that carries an Origin header; see ServerOptions::acceptOrigin.
    using OriginRule = std::function<bool(std::string_view origin, std::string_view host)>;

    LibraryContext(std::shared_ptr<uv::Loop> loop, LibraryEvents& events, OriginRule acceptOrigin);
    ~LibraryContext();
    LibraryContext(const LibraryContext&) = delete;
    LibraryContext& operator=(const LibraryContext&) = delete;

    // Sets up the library and listens on `port` (on every interface, or only on `host`). The library
    // stops accepting while it holds somewhat more than `socketLimit` sockets, so that the server
    // decides at its own bound who gives way. False, with an error logged (naming `where`), when the
    // port is in use or the library cannot be set up; the context is released then.
    // With `acceptBudget`, the listening socket is ours rather than the library's: before each
    // accept it takes one of the budget's accepts (StrangerBudget::TakeAccept), and when none is
    // left it stops reading the listener until one is due (the kernel's backlog holds, or drops,
    // what comes meanwhile; a timer runs only while so paused); each socket accepted is handed to
    // the library, after OnSocketAdmission, as the library's own listener would.
    bool Listen(uint16_t port, const std::string& host, size_t socketLimit, const std::string& where,
                std::shared_ptr<StrangerBudget> acceptBudget = nullptr);
    // The port listened on; 0 when not listening.
    uint16_t Port() const;

    // Closes `wsi`'s socket before returning. Counted as one of the library's callbacks: a
    // disconnection handler it runs may stop the server, and the context must stay meanwhile.
    void CloseSocketNow(struct lws* wsi);

    // Closes every socket and starts closing the library's loop handles, which the loop completes as
    // it goes on running; a timer of ours frees the context after that. Inside one of the library's
    // callbacks, this is done as soon as the callback has returned.
    void Release();
    // Completes the release without the loop's help: runs a few loop iterations when the loop has
    // been stopped before the library's closes were done. Called by the owner's destructor, while
    // the events' receiver is still whole (the library calls it meanwhile).
    void Destroy();

private:
    struct Access;  // the library's callback, which needs the library's types

    void _ReleaseNow();
    bool _OpenListener(uint16_t port, const std::string& host, const std::string& where);
    void _AcceptReady();
    void _PauseAccepting(std::chrono::milliseconds wait);
    void _UpdateListener();  // reads the listener when neither paused nor at the socket limit
    void _CloseListener();

    std::shared_ptr<uv::Loop> _loop;
    LibraryEvents& _events;
    OriginRule _acceptOrigin;
    struct lws_context* _context = nullptr;
    struct lws_vhost* _vhost = nullptr;
    bool _released = false;                     // the first of the library's two destroy calls is done
    std::shared_ptr<uv::Timer> _releaseTimer;  // runs that first call outside the library's callbacks
    std::shared_ptr<uv::Timer> _reapTimer;     // makes the second call once the loop has closed its handles
    int _reapTicks = 0;
    int _callbackDepth = 0;                    // inside the library's callbacks about connections

    // Our own listener (see Listen's acceptBudget).
    std::shared_ptr<StrangerBudget> _acceptBudget;
    std::shared_ptr<int> _listenFd;            // shared with the poll handle's close, which closes it
    uint16_t _listenPort = 0;
    std::shared_ptr<uv::Poll> _listenPoll;
    std::shared_ptr<uv::Timer> _acceptTimer;   // runs only while accepting is paused
    bool _acceptPaused = false;
    bool _reading = false;                     // the listener's poll is started
    size_t _acceptLimit = 0;                   // sockets held past which the listener is not read
    std::unordered_set<struct lws*> _accepted; // the library's connection objects of accepted sockets
};

// Operations on the library's connection objects.
namespace library {

// Room the library needs in front of a payload it writes.
extern const size_t kHeaderRoom;

enum class WriteKind {
    Text,
    Binary,
    Ping,
    Raw,  // bytes framed by the caller: final, unmasked frames
};

int SocketOf(struct lws* wsi);
// Asks for the connection's writable callback.
void AskWritable(struct lws* wsi);
// Stops taking in what the peer sends (it waits in the socket, and the peer's sending stalls once
// the socket's buffers are full), or takes it in again.
void ReceiveFlow(struct lws* wsi, bool receive);
// The code and reason of the close frame the library sends when it closes the connection; the
// reason must fit in a close frame (123 bytes).
void SetCloseReason(struct lws* wsi, uint16_t code, std::string_view reason);
// The library drops the connection once `grace` has passed (a pending close frame included).
void CloseWithin(struct lws* wsi, std::chrono::seconds grace);
// The library closes the connection before returning: at once when it has no close frame to send,
// else starts its close handshake.
void CloseNow(struct lws* wsi);
// `payload` has kHeaderRoom bytes of room in front of it. Negative when the write failed.
int Write(struct lws* wsi, unsigned char* payload, size_t size, WriteKind kind);
// Of the fragment being received:
bool FrameIsBinary(struct lws* wsi);
bool IsFinalFragment(struct lws* wsi);
size_t RemainingPayload(struct lws* wsi);  // of its frame, still to come

}  // namespace library

}  // namespace qel::base::websocket
