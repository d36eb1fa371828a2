#include "base/websocket/lws_glue.h"

#include <arpa/inet.h>
#include <easylogging++.h>
#include <ifaddrs.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/log_throttle.h"

namespace qel::base::websocket {

namespace {

constexpr size_t kReceiveChunk = 64 * 1024;
// Loop iterations after the library's first destroy call before its second one (see _ReleaseNow).
constexpr int kReapIterations = 10;
constexpr int kDestructorIterations = 4;
// The library stops accepting when the sockets it has accepted reach its descriptor limit less one
// (on a foreign loop its listening socket is not counted there). Its limit is set a little past the
// server's own bound, so that at the bound it still accepts and the server decides who gives way.
constexpr size_t kLibraryDescriptors = 1;
constexpr size_t kAcceptHeadroom = 4;
// Sockets our own listener accepts in one pass of the loop at most, so that the loop serves its
// other work between passes; the listener is read again in the next pass.
constexpr int kAcceptsPerPass = 64;
// How long our listener rests after an accept failed for want of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptErrorRest{100};
// Errors of accept that concern the connection taken, not the listener: the next one is tried.
bool _AcceptErrorOfPeer(int error) {
    return error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM;
}

// The library's own log lines go to our logger. Its errors are mostly about what peers do (a broken
// handshake, a request header too large, a reset connection) or are reported by the server itself,
// so they are warnings here; a peer may cause them at will, so at most one is written every 10 s,
// counting the others (the library may log from any of its contexts: one throttle for all).
std::mutex g_libraryWarningsMutex;
LogThrottle g_libraryWarnings{std::chrono::seconds{10}};

void _EmitLibraryLog(int level, const char* line) {
    std::string text(line != nullptr ? line : "");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (text.empty()) {
        return;
    }
    if ((level & (LLL_ERR | LLL_WARN)) != 0) {
        size_t times = 0;
        {
            std::lock_guard<std::mutex> lock(g_libraryWarningsMutex);
            times = g_libraryWarnings.Add();
        }
        if (times != 0) {
            LOG(WARNING) << "libwebsockets: " << text << " (" << times
                         << " warnings of the library since the last such line)";
        }
    } else if ((level & LLL_USER) != 0) {
        LOG(INFO) << "libwebsockets: " << text;
    } else {
        LOG(DEBUG) << "libwebsockets: " << text;
    }
}

void _RouteLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE | LLL_USER, _EmitLibraryLog); });
}

// Whether the kernel offers IPv6 sockets at all; without them the library must listen on IPv4 only.
bool _Ipv6Available() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno != EAFNOSUPPORT;
    }
    close(fd);
    return true;
}

// The address to bind `port` on `host` to: every interface through a dual-stack socket when there
// is IPv6 (else IPv4's), a numeric address, or (with `interfaces`) the first address of the
// interface so named. False when `host` is none of these.
bool _BindAddress(uint16_t port, const std::string& host, bool interfaces, sockaddr_storage& address,
                  socklen_t& size) {
    address = sockaddr_storage{};
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (host.empty() && _Ipv6Available()) {
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = htons(port);
        size = sizeof(sockaddr_in6);
        return true;
    }
    if (host.empty()) {
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(INADDR_ANY);
        in4->sin_port = htons(port);
        size = sizeof(sockaddr_in);
        return true;
    }
    if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        size = sizeof(sockaddr_in);
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        size = sizeof(sockaddr_in6);
        return true;
    }
    if (!interfaces) {
        return false;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (int family : {AF_INET, AF_INET6}) {
        for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family || host != entry->ifa_name) {
                continue;
            }
            size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            std::memcpy(&address, entry->ifa_addr, size);
            if (family == AF_INET) {
                in4->sin_port = htons(port);
            } else {
                in6->sin6_port = htons(port);
            }
            found = true;
        }
    }
    freeifaddrs(list);
    return found;
}

// A stream socket for `address` with the options of a listener: the address reusable at once and,
// listening on every interface, IPv4 peers taken on the IPv6 socket too. -1 with errno on failure.
int _ListeningSocket(const sockaddr_storage& address, const std::string& host, int flags) {
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0) {
        return -1;
    }
    int on = 1;
    int off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (address.ss_family == AF_INET6 && host.empty()) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    return fd;
}

// Whether another socket already listens on the port. Tried before the library is set up, so that the
// usual failure (a second instance of the daemon) leaves nothing behind on the loop. It binds the way
// the library does (address reuse on; every interface through a dual-stack socket when there is
// IPv6); when it cannot tell (an interface name as host), it answers false and the library decides.
bool _PortInUse(uint16_t port, const std::string& host) {
    if (port == 0) {
        return false;
    }
    sockaddr_storage address{};
    socklen_t size = 0;
    if (!_BindAddress(port, host, false, address, size)) {
        return false;
    }
    int fd = _ListeningSocket(address, host, 0);
    if (fd < 0) {
        return false;
    }
    bool inUse = bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 && errno == EADDRINUSE;
    close(fd);
    return inUse;
}

}  // namespace

struct LibraryContext::Access {
    static int Callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len) {
        switch (reason) {
            case LWS_CALLBACK_ESTABLISHED:
                return Event(wsi, LibraryEvent::Established, in, len);
            case LWS_CALLBACK_RECEIVE:
                return Event(wsi, LibraryEvent::Receive, in, len);
            case LWS_CALLBACK_RECEIVE_PONG:
                return Event(wsi, LibraryEvent::Pong, in, len);
            case LWS_CALLBACK_SERVER_WRITEABLE:
                return Event(wsi, LibraryEvent::Writable, in, len);
            case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
                return Event(wsi, LibraryEvent::PeerClose, in, len);
            case LWS_CALLBACK_CLOSED:
                return Event(wsi, LibraryEvent::Closed, in, len);
            case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
                LibraryContext* context = ContextOf(wsi);
                return context != nullptr && !AcceptOrigin(*context, wsi) ? -1 : 0;
            }
            // Accepted sockets, counted from their acceptance (handshake included) to their end. Here
            // `wsi` is the listening socket's and `in` the accepted descriptor.
            case LWS_CALLBACK_FILTER_NETWORK_CONNECTION: {
                LibraryContext* context = ContextOf(wsi);
                const auto fd = static_cast<int>(reinterpret_cast<lws_intptr_t>(in));
                return context != nullptr && !context->_events.OnSocketAdmission(fd) ? -1 : 0;
            }
            case LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED:
                if (LibraryContext* context = ContextOf(wsi)) {
                    context->_accepted.insert(wsi);
                    context->_events.OnSocketAccepted(wsi);
                }
                return lws_callback_http_dummy(wsi, reason, user, in, len);
            case LWS_CALLBACK_WSI_DESTROY:
                if (LibraryContext* context = ContextOf(wsi)) {
                    if (context->_accepted.erase(wsi) != 0) {
                        context->_UpdateListener();
                    }
                    context->_events.OnSocketFreed(wsi);
                }
                return lws_callback_http_dummy(wsi, reason, user, in, len);
            default:
                // Plain HTTP and the library's housekeeping: its default handling (there is no content).
                return lws_callback_http_dummy(wsi, reason, user, in, len);
        }
    }

    static int Event(struct lws* wsi, LibraryEvent event, void* in, size_t len) {
        LibraryContext* context = ContextOf(wsi);
        if (context == nullptr) {
            return 0;
        }
        ++context->_callbackDepth;
        const int result = context->_events.OnEvent(wsi, event, in, len);
        --context->_callbackDepth;
        return result;
    }

    // The handshake's header `token`; false when it is absent or longer than a header we accept.
    static bool Header(struct lws* wsi, enum lws_token_indexes token, std::string& value) {
        constexpr int kMaxHeader = 1024;
        const int length = lws_hdr_total_length(wsi, token);
        if (length <= 0 || length > kMaxHeader) {
            return false;
        }
        value.assign(static_cast<size_t>(length) + 1, '\0');
        const int copied = lws_hdr_copy(wsi, value.data(), static_cast<int>(value.size()), token);
        if (copied < 0) {
            return false;
        }
        value.resize(static_cast<size_t>(copied));
        return true;
    }

    // Runs the server's origin rule on a handshake, before the connection opens.
    static bool AcceptOrigin(LibraryContext& context, struct lws* wsi) {
        if (!context._acceptOrigin || lws_hdr_total_length(wsi, WSI_TOKEN_ORIGIN) <= 0) {
            return true;
        }
        std::string origin;
        std::string host;
        const bool readable = Header(wsi, WSI_TOKEN_ORIGIN, origin);
        Header(wsi, WSI_TOKEN_HOST, host);
        if (readable && context._acceptOrigin(origin, host)) {
            return true;
        }
        context._events.OnOriginRefused(wsi, origin, host);
        return false;
    }

    static LibraryContext* ContextOf(struct lws* wsi) {
        struct lws_context* context = lws_get_context(wsi);
        return context != nullptr ? static_cast<LibraryContext*>(lws_context_user(context)) : nullptr;
    }

    // Connections without a sub-protocol, and those asking for this one, are served by the first entry.
    static const struct lws_protocols* Protocols() {
        static const struct lws_protocols protocols[] = {
            {"qel-websocket", &Callback, 0, kReceiveChunk, 0, nullptr, 0},
            {nullptr, nullptr, 0, 0, 0, nullptr, 0},
        };
        return protocols;
    }
};

LibraryContext::LibraryContext(std::shared_ptr<uv::Loop> loop, LibraryEvents& events, OriginRule acceptOrigin)
    : _loop(std::move(loop)), _events(events), _acceptOrigin(std::move(acceptOrigin)) {
    _RouteLibraryLog();
}

LibraryContext::~LibraryContext() {
    Destroy();
}

bool LibraryContext::Listen(uint16_t port, const std::string& host, size_t socketLimit, const std::string& where,
                            std::shared_ptr<StrangerBudget> acceptBudget) {
    if (_PortInUse(port, host)) {
        LOG(ERROR) << "WebSocket server cannot listen on " << where << ": the address is already in use";
        return false;
    }

    void* foreignLoops[1] = {_loop->Raw()};
    struct lws_context_creation_info contextInfo;
    std::memset(&contextInfo, 0, sizeof(contextInfo));
    // Text frames must be valid UTF-8 (the library closes the connection with 1007 otherwise); the
    // library checks that option on the context.
    contextInfo.options = LWS_SERVER_OPTION_LIBUV | LWS_SERVER_OPTION_EXPLICIT_VHOSTS |
                          LWS_SERVER_OPTION_SKIP_SERVER_CANONICAL_NAME | LWS_SERVER_OPTION_VALIDATE_UTF8;
    contextInfo.foreign_loops = foreignLoops;
    contextInfo.port = CONTEXT_PORT_NO_LISTEN_SERVER;
    contextInfo.gid = -1;
    contextInfo.uid = -1;
    contextInfo.user = this;
    // The library stops polling its listening socket while it holds this many descriptors, and
    // polls it again when one closes: accepting backs off instead of failing at the open-file limit.
    // The server's own bound comes first, so the library goes on accepting there.
    contextInfo.fd_limit_per_thread = static_cast<unsigned int>(socketLimit + kLibraryDescriptors + kAcceptHeadroom);
    _context = lws_create_context(&contextInfo);
    if (_context == nullptr) {
        LOG(ERROR) << "WebSocket server cannot listen on " << where << ": the library cannot be set up";
        return false;
    }

    // The listening socket is made here, explicitly: only then does the library report a failed bind
    // when it runs on a foreign loop. No extension is given, so per-message deflate is not offered.
    struct lws_context_creation_info hostInfo;
    std::memset(&hostInfo, 0, sizeof(hostInfo));
    hostInfo.vhost_name = "qel";
    hostInfo.port = acceptBudget ? CONTEXT_PORT_NO_LISTEN_SERVER : port;
    hostInfo.iface = host.empty() ? nullptr : host.c_str();
    hostInfo.protocols = Access::Protocols();
    hostInfo.extensions = nullptr;
    hostInfo.options = LWS_SERVER_OPTION_FAIL_UPON_UNABLE_TO_BIND | LWS_SERVER_OPTION_VALIDATE_UTF8;
    if (!_Ipv6Available()) {
        hostInfo.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
    }
    _vhost = lws_create_vhost(_context, &hostInfo);
    if (_vhost == nullptr) {
        LOG(ERROR) << "WebSocket server cannot listen on " << where;
        Release();
        return false;
    }
    if (acceptBudget) {
        _acceptBudget = std::move(acceptBudget);
        _acceptLimit = socketLimit + kAcceptHeadroom;
        if (!_OpenListener(port, host, where)) {
            Release();
            return false;
        }
    }
    return true;
}

bool LibraryContext::_OpenListener(uint16_t port, const std::string& host, const std::string& where) {
    sockaddr_storage address{};
    socklen_t size = 0;
    if (!_BindAddress(port, host, true, address, size)) {
        LOG(ERROR) << "WebSocket server cannot listen on " << where << ": no such address or interface";
        return false;
    }
    const int fd = _ListeningSocket(address, host, SOCK_NONBLOCK);
    if (fd < 0) {
        LOG(ERROR) << "WebSocket server cannot listen on " << where << ": " << std::strerror(errno);
        return false;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, SOMAXCONN) != 0) {
        LOG(ERROR) << "WebSocket server cannot listen on " << where << ": " << std::strerror(errno);
        close(fd);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t boundSize = sizeof(bound);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundSize) == 0) {
        _listenPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    _listenFd = std::make_shared<int>(fd);
    _listenPoll = _loop->Resource<uv::Poll>(fd);
    _acceptTimer = _loop->Resource<uv::Timer>();
    if (!_listenPoll || !_acceptTimer) {
        LOG(ERROR) << "WebSocket server cannot listen on " << where << ": the loop cannot watch its socket";
        _CloseListener();
        return false;
    }
    _listenPoll->OnPoll([this](int) { _AcceptReady(); });
    _listenPoll->OnError([this, where](int, const std::string& text) {
        LOG(ERROR) << "WebSocket server on " << where << " cannot watch its listening socket: " << text;
        _reading = false;
    });
    _acceptTimer->OnTimer([this] {
        _acceptPaused = false;
        _UpdateListener();
    });
    _UpdateListener();
    return true;
}

void LibraryContext::_AcceptReady() {
    for (int taken = 0; taken < kAcceptsPerPass; ++taken) {
        if (!_listenFd || _vhost == nullptr || _released || _releaseTimer || _accepted.size() >= _acceptLimit) {
            _UpdateListener();
            return;
        }
        // The accept is taken once a socket is had: an empty backlog costs the budget nothing.
        const auto wait = _acceptBudget->UntilAccept();
        if (wait > StrangerBudget::Clock::duration::zero()) {
            _PauseAccepting(std::chrono::ceil<std::chrono::milliseconds>(wait));
            return;
        }
        const int fd = accept4(*_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            _acceptBudget->TakeAccept();
        }
        if (fd < 0) {
            const int error = errno;
            if (_AcceptErrorOfPeer(error)) {
                continue;
            }
            if (error != EAGAIN && error != EWOULDBLOCK) {
                // Out of descriptors or memory: the backlog would wake the loop again at once.
                _EmitLibraryLog(LLL_WARN, (std::string("accept: ") + std::strerror(error)).c_str());
                _PauseAccepting(kAcceptErrorRest);
            }
            return;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        ++_callbackDepth;
        if (!_events.OnSocketAdmission(fd)) {
            close(fd);
        } else {
            // The library closes the socket itself when it cannot take it.
            lws_adopt_socket_vhost(_vhost, fd);
        }
        --_callbackDepth;
    }
}

void LibraryContext::_PauseAccepting(std::chrono::milliseconds wait) {
    _acceptPaused = true;
    _acceptTimer->Start(std::max(wait, std::chrono::milliseconds{1}));
    _UpdateListener();
}

void LibraryContext::_UpdateListener() {
    if (!_listenPoll || !_listenFd) {
        return;
    }
    const bool read = !_acceptPaused && _accepted.size() < _acceptLimit;
    if (read != _reading) {
        _reading = read;
        if (read) {
            _listenPoll->Start(uv::Poll::Readable);
        } else {
            _listenPoll->Stop();
        }
    }
}

void LibraryContext::_CloseListener() {
    if (_acceptTimer) {
        _acceptTimer->Close();
        _acceptTimer.reset();
    }
    _reading = false;
    _acceptPaused = false;
    if (_listenPoll) {
        // The descriptor is closed once the loop has let go of it: closed earlier, its number could
        // be taken by another socket that the loop's close would then stop watching.
        _listenPoll->Stop();
        auto fd = _listenFd;
        _listenPoll->OnClose([fd] {
            if (fd && *fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        });
        _listenPoll->Close();
        _listenPoll.reset();
    } else if (_listenFd && *_listenFd >= 0) {
        close(*_listenFd);
        *_listenFd = -1;
    }
}

uint16_t LibraryContext::Port() const {
    if (_listenFd && _vhost != nullptr) {
        return _listenPort;
    }
    if (_vhost == nullptr) {
        return 0;
    }
    int port = lws_get_vhost_listen_port(_vhost);
    return port > 0 ? static_cast<uint16_t>(port) : 0;
}

void LibraryContext::CloseSocketNow(struct lws* wsi) {
    ++_callbackDepth;
    library::CloseNow(wsi);
    --_callbackDepth;
}

void LibraryContext::Release() {
    if (_context == nullptr || _released) {
        return;
    }
    if (_callbackDepth == 0) {
        _ReleaseNow();
        return;
    }
    // Inside one of the library's callbacks the context cannot be torn down: a timer of our own does
    // it as soon as the callback has returned.
    if (!_releaseTimer) {
        _releaseTimer = _loop->Resource<uv::Timer>();
        if (!_releaseTimer) {
            return;  // Destroy does it
        }
        _releaseTimer->OnTimer([this] { _ReleaseNow(); });
        _releaseTimer->Start(std::chrono::milliseconds{0});
    }
}

void LibraryContext::_ReleaseNow() {
    if (_releaseTimer) {
        _releaseTimer->Close();
        _releaseTimer.reset();
    }
    if (_context == nullptr || _released) {
        return;
    }
    _released = true;
    _vhost = nullptr;
    _CloseListener();
    // Closes the sockets and starts closing the library's loop handles, which the loop completes: the
    // sockets' handles in the next closing phase, then, from their close callbacks, the library's own
    // timer and idle handles in the one after. The context's memory holds those handles, so the second
    // call that frees it waits until a timer of ours has fired in kReapIterations later iterations
    // (a timer fires at most once per iteration), well past those two phases; Destroy does it when
    // the loop stops before.
    lws_context_destroy(_context);
    _reapTimer = _loop->Resource<uv::Timer>();
    if (!_reapTimer) {
        return;
    }
    _reapTicks = 0;
    _reapTimer->OnTimer([this] {
        if (++_reapTicks < kReapIterations) {
            return;
        }
        _reapTimer->Close();
        _reapTimer.reset();
        lws_context_destroy(_context);
        _context = nullptr;
    });
    _reapTimer->Start(std::chrono::milliseconds{1}, std::chrono::milliseconds{1});
}

void LibraryContext::Destroy() {
    if (_releaseTimer) {
        _releaseTimer->Close();
        _releaseTimer.reset();
    }
    if (_reapTimer) {
        _reapTimer->Close();
        _reapTimer.reset();
    }
    if (_context == nullptr) {
        return;  // fully released already
    }
    if (!_released) {
        _CloseListener();
        lws_context_destroy(_context);
        _released = true;
    }
    _vhost = nullptr;
    // The library closes its loop handles asynchronously; their memory belongs to the context, so the
    // context may only be freed once the loop has completed those closes. When the loop has been
    // stopped before that, a few iterations complete them (two closing phases are needed).
    for (int round = 0; round < kDestructorIterations && _loop->Alive(); ++round) {
        _loop->RunNoWait();
    }
    lws_context_destroy(_context);
    _context = nullptr;
    if (_listenFd && *_listenFd >= 0) {
        close(*_listenFd);  // the loop has not run the poll handle's close
        *_listenFd = -1;
    }
}

namespace library {

const size_t kHeaderRoom = LWS_PRE;

int SocketOf(struct lws* wsi) {
    return lws_get_socket_fd(wsi);
}

void AskWritable(struct lws* wsi) {
    lws_callback_on_writable(wsi);
}

void ReceiveFlow(struct lws* wsi, bool receive) {
    lws_rx_flow_control(wsi, receive ? 1 : 0);
}

void SetCloseReason(struct lws* wsi, uint16_t code, std::string_view reason) {
    std::string text(reason);
    lws_close_reason(wsi, static_cast<enum lws_close_status>(code), reinterpret_cast<unsigned char*>(text.data()),
                     text.size());
}

void CloseWithin(struct lws* wsi, std::chrono::seconds grace) {
    lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, static_cast<int>(grace.count()));
}

void CloseNow(struct lws* wsi) {
    lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
}

int Write(struct lws* wsi, unsigned char* payload, size_t size, WriteKind kind) {
    enum lws_write_protocol protocol = LWS_WRITE_TEXT;
    switch (kind) {
        case WriteKind::Text:
            protocol = LWS_WRITE_TEXT;
            break;
        case WriteKind::Binary:
            protocol = LWS_WRITE_BINARY;
            break;
        case WriteKind::Ping:
            protocol = LWS_WRITE_PING;
            break;
        case WriteKind::Raw:
            protocol = LWS_WRITE_RAW;
            break;
    }
    return lws_write(wsi, payload, size, protocol);
}

bool FrameIsBinary(struct lws* wsi) {
    return lws_frame_is_binary(wsi) != 0;
}

bool IsFinalFragment(struct lws* wsi) {
    return lws_is_final_fragment(wsi) != 0;
}

size_t RemainingPayload(struct lws* wsi) {
    return lws_remaining_packet_payload(wsi);
}

}  // namespace library

}  // namespace qel::base::websocket
