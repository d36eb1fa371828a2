#include "base/websocket/server.h"

#include <arpa/inet.h>
#include <easylogging++.h>
#include <libwebsockets.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace qel::base::websocket {

namespace {

constexpr size_t kMaxCloseReason = 123;  // a close frame's payload is at most 125 bytes, 2 of them the code
constexpr size_t kReceiveChunk = 64 * 1024;
constexpr unsigned char kPingPayload[] = {'q', 'e', 'l'};
// Loop iterations after the library's first destroy call before its second one (see _ReleaseContextNow).
constexpr int kReapIterations = 10;
constexpr int kDestructorIterations = 4;
// The library stops accepting when the sockets it has accepted reach its descriptor limit less one
// (on a foreign loop its listening socket is not counted there). Its limit is set a little past the
// server's own bound, so that at the bound it still accepts and the server decides who gives way.
constexpr size_t kLibraryDescriptors = 1;
constexpr size_t kAcceptHeadroom = 4;
// Events a flood repeats are logged at most this often.
// Freed memory beyond which it is given back to the system at once (the allocator keeps it else).
constexpr size_t kTrimThreshold = 4 * 1024 * 1024;
constexpr uint16_t kTryAgainLater = close_code::kTryAgainLater;

// maxSockets, bounded by half the open-file limit so that the process keeps descriptors of its own.
size_t _SocketLimit(size_t wanted) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        wanted = std::min<size_t>(wanted, std::max<size_t>(files.rlim_cur / 2, 16));
    }
    return std::max<size_t>(wanted, 1);
}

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

std::atomic<uint64_t> g_lastConnectionId{0};

// The library's own log lines go to our logger. Its errors are mostly about what peers do (a broken
// handshake, a reset connection) or are reported by this layer itself, so they are warnings here.
void _EmitLibraryLog(int level, const char* line) {
    std::string text(line != nullptr ? line : "");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (text.empty()) {
        return;
    }
    if ((level & (LLL_ERR | LLL_WARN)) != 0) {
        LOG(WARNING) << "libwebsockets: " << text;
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

// The peer of a connected socket, with IPv4 peers of a dual-stack socket shown as IPv4. It is also
// the key under which the peer's sockets and connections are counted: an IPv6 address counts whole,
// not by its /64, which every device of one network shares (the link-local one above all).
void _PeerOfSocket(int fd, std::string& address, uint16_t& port) {
    address = "unknown";
    port = 0;
    sockaddr_storage peer{};
    socklen_t size = sizeof(peer);
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
        return;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&peer);
        if (inet_ntop(AF_INET, &in4->sin_addr, text, sizeof(text)) != nullptr) {
            address = text;
        }
        port = ntohs(in4->sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            if (inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof(text)) != nullptr) {
                address = text;
            }
        } else if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text)) != nullptr) {
            address = text;
        }
        port = ntohs(in6->sin6_port);
    }
}

void _PeerOf(struct lws* wsi, std::string& address, uint16_t& port) {
    _PeerOfSocket(lws_get_socket_fd(wsi), address, port);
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
    if (host.empty() && _Ipv6Available()) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = htons(port);
        size = sizeof(sockaddr_in6);
    } else if (host.empty()) {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(INADDR_ANY);
        in4->sin_port = htons(port);
        size = sizeof(sockaddr_in);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
            in4->sin_family = AF_INET;
            in4->sin_port = htons(port);
            size = sizeof(sockaddr_in);
        } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            size = sizeof(sockaddr_in6);
        } else {
            return false;
        }
    }
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    int on = 1;
    int off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (address.ss_family == AF_INET6 && host.empty()) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    bool inUse = bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 && errno == EADDRINUSE;
    close(fd);
    return inUse;
}

}  // namespace

struct Server::Access {
    static int Callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len) {
        switch (reason) {
            case LWS_CALLBACK_ESTABLISHED:
            case LWS_CALLBACK_RECEIVE:
            case LWS_CALLBACK_RECEIVE_PONG:
            case LWS_CALLBACK_SERVER_WRITEABLE:
            case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
            case LWS_CALLBACK_CLOSED: {
                Server* server = ServerOf(wsi);
                if (server == nullptr) {
                    return 0;
                }
                return server->_Service(wsi, static_cast<int>(reason), in, len);
            }
            case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
                Server* server = ServerOf(wsi);
                return server != nullptr && !AcceptOrigin(*server, wsi) ? -1 : 0;
            }
            // Accepted sockets, counted from their acceptance (handshake included) to their end. Here
            // `wsi` is the listening socket's and `in` the accepted descriptor.
            case LWS_CALLBACK_FILTER_NETWORK_CONNECTION: {
                Server* server = ServerOf(wsi);
                const auto fd = static_cast<int>(reinterpret_cast<lws_intptr_t>(in));
                return server != nullptr && !server->_AdmitSocket(fd) ? -1 : 0;
            }
            case LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED:
                if (Server* server = ServerOf(wsi)) {
                    server->_SocketAccepted(wsi);
                }
                return lws_callback_http_dummy(wsi, reason, user, in, len);
            case LWS_CALLBACK_WSI_DESTROY:
                if (Server* server = ServerOf(wsi)) {
                    server->_dying.erase(wsi);
                    server->_SocketGone(wsi);
                }
                return lws_callback_http_dummy(wsi, reason, user, in, len);
            default:
                // Plain HTTP and the library's housekeeping: its default handling (there is no content).
                return lws_callback_http_dummy(wsi, reason, user, in, len);
        }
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
    static bool AcceptOrigin(const Server& server, struct lws* wsi) {
        if (!server._options.acceptOrigin || lws_hdr_total_length(wsi, WSI_TOKEN_ORIGIN) <= 0) {
            return true;
        }
        std::string origin;
        std::string host;
        const bool readable = Header(wsi, WSI_TOKEN_ORIGIN, origin);
        Header(wsi, WSI_TOKEN_HOST, host);
        if (readable && server._options.acceptOrigin(origin, host)) {
            return true;
        }
        std::string address;
        uint16_t port = 0;
        _PeerOf(wsi, address, port);
        LOG(WARNING) << "Refusing a WebSocket connection from " << address << ":" << port << " with Origin \""
                     << origin.substr(0, 200) << "\" for host \"" << host.substr(0, 200) << "\"";
        return false;
    }

    static Server* ServerOf(struct lws* wsi) {
        struct lws_context* context = lws_get_context(wsi);
        return context != nullptr ? static_cast<Server*>(lws_context_user(context)) : nullptr;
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

Server::Server(std::shared_ptr<uv::Loop> loop, ServerOptions options)
    : _loop(std::move(loop)),
      _options(options),
      _socketLimit(_SocketLimit(options.maxSockets)),
      _socketPool(_socketLimit),
      _connectionPool(options.maxConnections, options.maxConnectionsPerAddress) {
    _RouteLibraryLog();
}

Server::~Server() {
    // The owner is going away: its handlers must not run any more.
    _onConnection = nullptr;
    _onMessage = nullptr;
    _onDisconnection = nullptr;
    Stop();
    if (_releaseTimer) {
        _releaseTimer->Close();
        _releaseTimer.reset();
    }
    if (_reapTimer) {
        _reapTimer->Close();
        _reapTimer.reset();
    }
    if (_handshakeTimer) {
        _handshakeTimer->Close();
        _handshakeTimer.reset();
    }
    if (_context == nullptr) {
        return;  // fully released already
    }
    if (!_contextReleased) {
        lws_context_destroy(_context);
        _contextReleased = true;
    }
    // The library closes its loop handles asynchronously; their memory belongs to the context, so the
    // context may only be freed once the loop has completed those closes. When the loop has been
    // stopped before that, a few iterations complete them (two closing phases are needed).
    for (int round = 0; round < kDestructorIterations && _loop->Alive(); ++round) {
        _loop->RunNoWait();
    }
    lws_context_destroy(_context);
    _context = nullptr;
}

void Server::OnConnection(ConnectionHandler handler) {
    _onConnection = std::move(handler);
}

void Server::OnMessage(MessageHandler handler) {
    _onMessage = std::move(handler);
}

void Server::OnDisconnection(DisconnectionHandler handler) {
    _onDisconnection = std::move(handler);
}

void Server::StartAutoPing(std::chrono::milliseconds interval) {
    _pingInterval = interval.count() > 0 ? interval : std::chrono::milliseconds{0};
    if (_phase == Phase::Listening) {
        _StartPingTimer();
    }
}

bool Server::Listen(uint16_t port, const std::string& host) {
    const std::string where = (host.empty() ? std::string("port ") : host + " port ") + std::to_string(port);
    if (_phase != Phase::Idle) {
        LOG(ERROR) << "WebSocket server cannot listen on " << where << ": it "
                   << (_phase == Phase::Listening ? "already listens" : "has been stopped");
        return false;
    }
    if (_PortInUse(port, host)) {
        LOG(ERROR) << "WebSocket server cannot listen on " << where << ": the address is already in use";
        _phase = Phase::Stopped;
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
    // The server's own bound comes first (see _AdmitSocket), so the library goes on accepting there.
    contextInfo.fd_limit_per_thread =
        static_cast<unsigned int>(_socketLimit + kLibraryDescriptors + kAcceptHeadroom);
    _context = lws_create_context(&contextInfo);
    if (_context == nullptr) {
        LOG(ERROR) << "WebSocket server cannot listen on " << where << ": the library cannot be set up";
        _phase = Phase::Stopped;
        return false;
    }

    // The listening socket is made here, explicitly: only then does the library report a failed bind
    // when it runs on a foreign loop. No extension is given, so per-message deflate is not offered.
    struct lws_context_creation_info hostInfo;
    std::memset(&hostInfo, 0, sizeof(hostInfo));
    hostInfo.vhost_name = "qel";
    hostInfo.port = port;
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
        _phase = Phase::Stopped;
        _ReleaseContext();
        return false;
    }
    _phase = Phase::Listening;
    LOG(DEBUG) << "WebSocket server listening on " << (host.empty() ? std::string("port ") : host + " port ")
               << Port();
    if (_pingInterval.count() > 0) {
        _StartPingTimer();
    }
    return true;
}

uint16_t Server::Port() const {
    if (_phase != Phase::Listening || _vhost == nullptr) {
        return 0;
    }
    int port = lws_get_vhost_listen_port(_vhost);
    return port > 0 ? static_cast<uint16_t>(port) : 0;
}

std::vector<std::shared_ptr<IConnection>> Server::Connections() const {
    std::vector<std::shared_ptr<IConnection>> open;
    for (auto& connection : _Snapshot()) {
        if (connection->IsOpen()) {
            open.push_back(connection);
        }
    }
    return open;
}

void Server::Stop() {
    if (_phase == Phase::Stopped) {
        return;
    }
    _phase = Phase::Stopped;
    _StopPingTimer();
    if (_handshakeTimer) {
        _handshakeTimer->Close();
        _handshakeTimer.reset();
    }
    _handshakes.clear();

    auto connections = _Snapshot();
    _connections.clear();
    // The library is about to close every socket: from now on nothing may reach it through a connection.
    for (auto& connection : connections) {
        _connectionPool.Remove(connection->_wsi);
        connection->_wsi = nullptr;
        _ClearQueue(*connection);
        _ReleaseMessage(*connection);
    }
    for (auto& connection : connections) {
        bool announce = connection->_state == Connection::State::Open ||
                        connection->_state == Connection::State::Dropping;
        if (announce) {
            _Disconnected(connection, close_code::kGoingAway, "server stopping");
        }
        connection->_state = Connection::State::Ended;
        connection->_server = nullptr;
    }
    _ReleaseContext();
}

// ----- the library's callbacks -----

int Server::_Service(struct lws* wsi, int reason, const void* in, size_t len) {
    // Saved and restored: a callback about one connection may close another one synchronously.
    struct lws* outerServiced = _serviced;
    bool outerDrop = _dropServiced;
    _serviced = wsi;
    _dropServiced = false;
    ++_callbackDepth;

    int result = 0;
    if (reason == LWS_CALLBACK_ESTABLISHED) {
        _OnEstablished(wsi);
    } else if (reason == LWS_CALLBACK_CLOSED) {
        _OnClosed(wsi);
    } else {
        auto found = _connections.find(wsi);
        if (found != _connections.end()) {
            auto connection = found->second;  // kept alive through the handlers
            switch (reason) {
                case LWS_CALLBACK_RECEIVE:
                    _OnReceive(*connection, in, len);
                    break;
                case LWS_CALLBACK_RECEIVE_PONG:
                    connection->_heard = true;
                    break;
                case LWS_CALLBACK_SERVER_WRITEABLE:
                    result = _OnWritable(*connection);
                    break;
                case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
                    _OnPeerClose(*connection, in, len);
                    break;
                default:
                    break;
            }
        }
    }
    // A connection terminated during its own callback is dropped by returning nonzero: the library
    // then closes it without a close frame once the callback has returned.
    if (_dropServiced && reason != LWS_CALLBACK_CLOSED) {
        result = -1;
    }

    --_callbackDepth;
    _serviced = outerServiced;
    _dropServiced = outerDrop;
    return result;
}

void Server::_OnEstablished(struct lws* wsi) {
    if (_phase != Phase::Listening) {
        _dropServiced = true;
        return;
    }
    std::string address;
    uint16_t port = 0;
    _PeerOf(wsi, address, port);
    const size_t ceiling = _options.maxConnectionsPerAddress;
    if (ceiling > 0 && _connectionPool.Count(address) >= ceiling) {
        const bool reached = _addressesAtLimit.insert(address).second;
        if (const size_t times = reached ? _addressLimitReached.Add() : 0) {
            LOG(WARNING) << "WebSocket server serves " << ceiling << " connections from " << address
                         << ", its limit for one address; refusing more from it (1013) until some close ("
                         << times << " times an address reached it since the last such line)";
        }
        _Refuse(wsi, kTryAgainLater, "too many connections from this address");
        return;
    }
    const auto admission = _connectionPool.Admit(address, wsi, true);
    if (!admission) {
        if (!_atConnectionLimit) {
            _atConnectionLimit = true;
            if (const size_t times = _connectionLimitReached.Add()) {
                LOG(WARNING) << "WebSocket server serves " << _connectionPool.Size()
                             << " connections, its limit; refusing more (1013) from the addresses that hold the most"
                             << " until some close (reached " << times
                             << " times since the last such line)";
            }
        }
        _Refuse(wsi, kTryAgainLater, "too many connections");
        return;
    }
    auto socket = _sockets.find(wsi);
    if (socket != _sockets.end()) {
        socket->second.connected = true;
        _socketPool.SetEvictable(socket->second.serial, false);
    }
    if (admission.evicted) {
        _Evict(*admission.evicted, address);
    }
    auto connection = std::make_shared<Connection>(this, wsi, ++g_lastConnectionId, std::move(address), port,
                                                   _options.maxMessageSize);
    _connections[wsi] = connection;
    if (_onConnection) {
        try {
            _onConnection(connection);
        } catch (const std::exception& e) {
            LOG(ERROR) << "WebSocket connection handler failed: " << e.what();
        }
    }
}

void Server::_Refuse(struct lws* wsi, uint16_t code, const std::string& reason) {
    // The library sends the close frame with this code when the callback returns nonzero.
    std::string text = reason.substr(0, kMaxCloseReason);
    lws_close_reason(wsi, static_cast<enum lws_close_status>(code), reinterpret_cast<unsigned char*>(text.data()),
                     text.size());
    _dropServiced = true;
}

void Server::_Evict(struct lws* wsi, const std::string& newcomer) {
    auto found = _connections.find(wsi);
    if (found == _connections.end()) {
        return;
    }
    auto connection = found->second;  // kept alive through its disconnection handler
    if (const size_t times = _connectionsEvicted.Add()) {
        LOG(WARNING) << "WebSocket server serves " << _options.maxConnections << " connections, its limit: closing "
                     << connection->_address << ":" << connection->_port << " (1013), of the address holding the most,"
                     << " to make room for " << newcomer << "; " << times
                     << " closed so since the last such line";
    }
    _Close(connection, kTryAgainLater, kEvictedReason);
}

void Server::_Leaving(Connection& connection) {
    if (connection._wsi == nullptr) {
        return;
    }
    _connectionPool.Remove(connection._wsi);
    auto socket = _sockets.find(connection._wsi);
    if (socket != _sockets.end()) {
        _socketPool.SetEvictable(socket->second.serial, true);
    }
    if (_connectionPool.Count(connection._address) < _options.maxConnectionsPerAddress) {
        _addressesAtLimit.erase(connection._address);
    }
    _atConnectionLimit = _atConnectionLimit && _connectionPool.Full();
}

void Server::_SetEvictable(Connection& connection, bool evictable) {
    if (connection._wsi != nullptr) {
        _connectionPool.SetEvictable(connection._wsi, evictable);
    }
}

void Server::_OnReceive(Connection& connection, const void* in, size_t len) {
    connection._heard = true;
    if (connection._state != Connection::State::Open) {
        return;
    }
    if (!connection._messageActive) {
        connection._messageActive = true;
        connection._messageBinary = lws_frame_is_binary(connection._wsi) != 0;
        _ReleaseMessage(connection);
    }
    const bool final = lws_is_final_fragment(connection._wsi) != 0;
    // The message as long as the frame being received announces it: refused with the first bytes
    // of a frame whose header announces more than the connection may send, before anything of it
    // is held.
    const size_t limit = connection._messageLimit;
    const size_t rest = lws_remaining_packet_payload(connection._wsi);  // of the frame, still to come
    if (rest > limit || connection._message.size() + len > limit - rest) {
        LOG(WARNING) << "WebSocket message from " << connection._address << ":" << connection._port << " of "
                     << connection._message.size() + len + rest << " bytes or more exceeds " << limit
                     << " bytes; closing the connection";
        connection._messageActive = false;
        _ReleaseMessage(connection);
        _Close(connection.shared_from_this(), close_code::kMessageTooBig, "message too big");
        return;
    }
    std::string_view message(static_cast<const char*>(in), len);
    const bool held = !final || !connection._message.empty();
    if (held) {
        // Held until the message is complete, within the budget of all connections together.
        if (!_HoldMessage(connection, in, len)) {
            LOG(WARNING) << "WebSocket message from " << connection._address << ":" << connection._port
                         << " does not fit: " << _bufferedBytes << " bytes of unfinished messages are held"
                         << " already; closing the connection";
            connection._messageActive = false;
            _ReleaseMessage(connection);
            _Close(connection.shared_from_this(), close_code::kMessageTooBig, "server busy");
            return;
        }
        if (!final) {
            return;
        }
    }
    // Taken out of the connection: the handler may end it (or stop the server) meanwhile.
    std::string whole;
    whole.swap(connection._message);
    const size_t counted = _Counted(whole);
    _bufferedBytes -= std::min(_bufferedBytes, counted);
    if (held) {
        message = whole;
    }
    connection._messageActive = false;
    if (_onMessage) {
        try {
            _onMessage(connection.shared_from_this(), message,
                       connection._messageBinary ? Opcode::Binary : Opcode::Text);
        } catch (const std::exception& e) {
            LOG(ERROR) << "WebSocket message handler failed: " << e.what();
        }
    }
    std::string().swap(whole);
    _Freed(counted);
}

bool Server::_HoldMessage(Connection& connection, const void* in, size_t len) {
    const size_t before = connection._message.capacity();
    const size_t needed = connection._message.size() + len;
    if (needed > before) {
        // Room for the rest of the frame when the library knows it, else twice as much (few copies);
        // just what is needed when the budget has no more. Never more than the connection's limit
        // (the caller has checked that the frame fits in it).
        const size_t exact = needed + lws_remaining_packet_payload(connection._wsi);
        size_t room = std::max(exact, std::min(2 * before, connection._messageLimit));
        if (_bufferedBytes - before + room > _options.maxBufferedBytes) {
            room = exact;
        }
        if (_bufferedBytes - before + room > _options.maxBufferedBytes) {
            return false;
        }
        connection._message.reserve(room);
    }
    connection._message.append(static_cast<const char*>(in), len);
    _bufferedBytes += connection._message.capacity() - before;
    return true;
}

size_t Server::_Counted(const std::string& buffer) {
    static const size_t kInPlace = std::string().capacity();  // held inside the string object itself
    return buffer.capacity() > kInPlace ? buffer.capacity() - kInPlace : 0;
}

void Server::_ReleaseMessage(Connection& connection) {
    const size_t counted = _Counted(connection._message);
    std::string().swap(connection._message);
    _bufferedBytes -= std::min(_bufferedBytes, counted);
    _Freed(counted);
}

void Server::_Freed(size_t bytes) {
    _freedBytes += bytes;
    if (_freedBytes >= kTrimThreshold) {
        _freedBytes = 0;
        // The allocator keeps freed memory for later use; large buffers of peers that have gone
        // would otherwise stay with the process.
        malloc_trim(0);
    }
}

bool Server::_AdmitSocket(int fd) {
    if (_phase != Phase::Listening) {
        return false;
    }
    // Admitted before, but the library made no connection of it (it failed to): forgotten.
    if (_pendingFd >= 0) {
        _socketPool.Remove(_pendingSerial);
        _pendingFd = -1;
    }
    std::string address;
    uint16_t port = 0;
    _PeerOfSocket(fd, address, port);
    // A socket closed to make room keeps its descriptor until the library has closed it, a pass of
    // the loop later, and one pass may accept hundreds: past a quarter of the bound of them waiting,
    // only an address that holds nothing may still take another's place, and past half nobody.
    const size_t dying = _dying.size();
    const size_t soft = std::max<size_t>(_socketLimit / 4, 1);
    const bool mayEvict = dying < soft || (dying < 2 * soft && _socketPool.Count(address) == 0);
    const uint64_t serial = ++_lastSocketSerial;
    SocketPool::Admission admission;
    if (mayEvict || !_socketPool.Full()) {
        admission = _socketPool.Admit(address, serial, true);
    }
    if (!admission) {
        if (const size_t times = _socketsRefused.Add()) {
            LOG(WARNING) << "WebSocket server holds " << _socketPool.Size() << " sockets, its limit: closing one from "
                         << address << " at once (its address holds the most, or " << dying
                         << " closed ones are still going); " << times
                         << " closed so since the last such line";
        }
        return false;
    }
    if (admission.evicted) {
        auto victim = _socketsBySerial.find(*admission.evicted);
        if (victim != _socketsBySerial.end()) {
            if (const size_t times = _socketsEvicted.Add()) {
                LOG(WARNING) << "WebSocket server holds " << _socketPool.Size() << " sockets, its limit: closing a"
                             << " handshake (or a connection being closed) of the address holding the most to make"
                             << " room for " << address << "; " << times
                             << " closed so since the last such line";
            }
            _KillSocket(victim->second);
        }
    }
    if (!_atSocketLimit && _socketPool.Full()) {
        _atSocketLimit = true;
        if (const size_t times = _socketLimitReached.Add()) {
            LOG(WARNING) << "WebSocket server holds " << _socketPool.Size() << " sockets, its limit; from now on"
                         << " the address holding the most gives way to others (reached "
                         << times << " times since the last such line)";
        }
    }
    _pendingFd = fd;
    _pendingSerial = serial;
    return true;
}

void Server::_SocketAccepted(struct lws* wsi) {
    const int fd = lws_get_socket_fd(wsi);
    if (_pendingFd < 0 || fd != _pendingFd) {
        return;
    }
    _pendingFd = -1;
    const auto now = std::chrono::steady_clock::now();
    _sockets[wsi] = Socket{_pendingSerial, now, false};
    _socketsBySerial[_pendingSerial] = wsi;
    _handshakes.emplace_back(wsi, _pendingSerial);
    if (!_handshakeTimer || _handshakeTimer->DueIn().count() == 0) {
        _StartHandshakeTimer();
    }
}

void Server::_SocketGone(struct lws* wsi) {
    auto found = _sockets.find(wsi);
    if (found == _sockets.end()) {
        return;
    }
    _socketPool.Remove(found->second.serial);
    _socketsBySerial.erase(found->second.serial);
    _sockets.erase(found);
    _atSocketLimit = _atSocketLimit && _socketPool.Full();
}

void Server::_KillSocket(struct lws* wsi) {
    // Forgotten at once: the library closes its descriptor and frees it only in a later pass of the loop.
    _SocketGone(wsi);
    _dying.insert(wsi);
    // A connection being dropped runs its disconnection handler: the context must stay meanwhile.
    ++_callbackDepth;
    lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
    --_callbackDepth;
}

void Server::_CloseLateHandshakes() {
    const auto now = std::chrono::steady_clock::now();
    while (!_handshakes.empty()) {
        const auto [wsi, serial] = _handshakes.front();
        auto found = _sockets.find(wsi);
        if (found == _sockets.end() || found->second.serial != serial || found->second.connected) {
            _handshakes.pop_front();
            continue;
        }
        if (found->second.accepted + _options.handshakeTimeout > now) {
            break;
        }
        _handshakes.pop_front();
        if (const size_t times = _handshakesLate.Add()) {
            LOG(INFO) << "WebSocket server closing a socket of " << _socketPool.Size() << " that has not completed"
                      << " a handshake within " << _options.handshakeTimeout.count() << " ms; "
                      << times << " closed so since the last such line";
        }
        _KillSocket(wsi);
    }
    _StartHandshakeTimer();
}

void Server::_StartHandshakeTimer() {
    if (_handshakes.empty() || _phase != Phase::Listening) {
        return;
    }
    if (!_handshakeTimer) {
        _handshakeTimer = _loop->Resource<uv::Timer>();
        if (!_handshakeTimer) {
            LOG(ERROR) << "WebSocket server has no timer for its handshakes; those not completed are left to the library";
            return;
        }
        _handshakeTimer->OnTimer([this] { _CloseLateHandshakes(); });
    }
    const auto front = _sockets.find(_handshakes.front().first);
    auto due = std::chrono::milliseconds{0};
    if (front != _sockets.end()) {
        const auto left = front->second.accepted + _options.handshakeTimeout - std::chrono::steady_clock::now();
        // Rounded up: the loop's timers may fire a little early by this clock.
        due = std::max(std::chrono::milliseconds{0}, std::chrono::ceil<std::chrono::milliseconds>(left)) +
              std::chrono::milliseconds{1};
    }
    _handshakeTimer->Start(due);
}

int Server::_OnWritable(Connection& connection) {
    struct lws* wsi = connection._wsi;
    const bool closeFirst = connection._state == Connection::State::Dropping && connection._dropCode != 0;
    if (connection._state == Connection::State::Closing || closeFirst) {
        if (!connection._closeStarted) {
            // Returning nonzero here would end the connection without the close frame; instead the close
            // reason is set and the library's close handshake started, once (a second call would kill
            // the connection at once).
            connection._closeStarted = true;
            std::string payload = connection._closeReason;
            lws_close_reason(wsi, static_cast<enum lws_close_status>(connection._closeCode),
                             reinterpret_cast<unsigned char*>(payload.data()), payload.size());
            lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
        }
        return 0;
    }
    if (connection._state != Connection::State::Open) {
        return 0;
    }
    if (connection._pingDue) {
        connection._pingDue = false;
        // Not empty: this build of the library does not report a pong without payload, and a peer
        // answers with the ping's payload.
        unsigned char ping[LWS_PRE + sizeof(kPingPayload)] = {};
        std::memcpy(ping + LWS_PRE, kPingPayload, sizeof(kPingPayload));
        if (lws_write(wsi, ping + LWS_PRE, sizeof(kPingPayload), LWS_WRITE_PING) < 0) {
            return -1;
        }
        connection._pingSent = std::chrono::steady_clock::now();
    } else if (!connection._queue.empty() && _WriteQueued(connection) < 0) {
        return -1;
    }
    if (connection._pingDue || !connection._queue.empty()) {
        lws_callback_on_writable(wsi);
    }
    return 0;
}

// Several waiting frames leave in one write: the frames that fit in kWriteBatch bytes, framed
// here as the library frames them (final, unmasked; no extension is in use). One frame per writable
// callback costs a loop turn, two changes of the poll and a send per frame, and the peer a read per
// frame, when hundreds are queued at once (the answer to a subscription). What the socket does not
// take at once the library keeps and sends before anything else.
int Server::_WriteQueued(Connection& connection) {
    std::deque<Connection::Frame>& queue = connection._queue;
    size_t size = queue.front().buffer.size() - LWS_PRE;
    if (queue.size() == 1 || size + kMaxFrameHeader > kWriteBatch) {
        Connection::Frame frame = std::move(queue.front());
        queue.pop_front();
        connection._queuedBytes -= size;
        _queuedTotal -= size;
        auto* payload = reinterpret_cast<unsigned char*>(frame.buffer.data()) + LWS_PRE;
        int written = lws_write(connection._wsi, payload, size, frame.binary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT);
        _Freed(frame.buffer.capacity());
        return written < 0 ? -1 : 0;
    }
    std::string batch(LWS_PRE, '\0');
    batch.reserve(LWS_PRE + std::min(kWriteBatch, connection._queuedBytes + queue.size() * kMaxFrameHeader));
    size_t freed = 0;
    while (!queue.empty()) {
        const Connection::Frame& frame = queue.front();
        size = frame.buffer.size() - LWS_PRE;
        if (batch.size() - LWS_PRE + kMaxFrameHeader + size > kWriteBatch) {
            break;
        }
        _AppendFrameHeader(batch, frame.binary, size);
        batch.append(frame.buffer, LWS_PRE, size);
        connection._queuedBytes -= size;
        _queuedTotal -= size;
        freed += frame.buffer.capacity();
        queue.pop_front();
    }
    auto* bytes = reinterpret_cast<unsigned char*>(batch.data()) + LWS_PRE;
    int written = lws_write(connection._wsi, bytes, batch.size() - LWS_PRE, LWS_WRITE_RAW);
    _Freed(freed);
    return written < 0 ? -1 : 0;
}

void Server::_OnPeerClose(Connection& connection, const void* in, size_t len) {
    connection._peerClosed = true;
    const auto* bytes = static_cast<const unsigned char*>(in);
    if (bytes != nullptr && len >= 2) {
        connection._peerCode = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
        connection._peerReason.assign(reinterpret_cast<const char*>(bytes + 2), len - 2);
    } else {
        connection._peerCode = 1005;  // the close frame carried no status code
    }
}

void Server::_OnClosed(struct lws* wsi) {
    auto found = _connections.find(wsi);
    if (found == _connections.end()) {
        return;
    }
    auto connection = found->second;
    _Leaving(*connection);
    _connections.erase(found);
    connection->_wsi = nullptr;
    _ClearQueue(*connection);
    _ReleaseMessage(*connection);
    bool announce = connection->_state == Connection::State::Open ||
                    connection->_state == Connection::State::Dropping;
    connection->_state = Connection::State::Ended;
    if (announce) {
        if (connection->_dropCode != 0) {
            _Disconnected(connection, connection->_dropCode, connection->_closeReason);
        } else if (connection->_peerClosed) {
            _Disconnected(connection, connection->_peerCode, connection->_peerReason);
        } else {
            _Disconnected(connection, close_code::kAbnormal, {});
        }
    }
    connection->_server = nullptr;
}

void Server::_ClearQueue(Connection& connection) {
    size_t held = 0;
    for (const Connection::Frame& frame : connection._queue) {
        held += frame.buffer.capacity();
    }
    std::deque<Connection::Frame>().swap(connection._queue);
    _queuedTotal -= connection._queuedBytes;
    connection._queuedBytes = 0;
    _Freed(held);
}

// ----- operations on connections -----

void Server::_Queue(Connection& connection, std::string_view payload, Opcode opcode) {
    // A frame larger than the bound still goes out alone; what piles up behind it counts.
    if (connection._queuedBytes > 0 && connection._queuedBytes + payload.size() > _options.maxQueuedBytes) {
        LOG(WARNING) << "WebSocket client " << connection._address << ":" << connection._port << " does not read: "
                     << connection._queuedBytes << " bytes waiting; closing the connection";
        _Drop(connection, close_code::kPolicy, "does not read");
        return;
    }
    if (!_RoomToQueue(connection, payload.size())) {
        return;
    }
    Connection::Frame frame;
    frame.buffer.reserve(LWS_PRE + payload.size());
    frame.buffer.assign(LWS_PRE, '\0');
    frame.buffer.append(payload.data(), payload.size());
    frame.binary = opcode == Opcode::Binary;
    // A connection with frames waiting has asked for its writable callback already (the callback
    // asks again while frames are left), and each request costs the loop a change of its poll.
    const bool asked = !connection._queue.empty();
    connection._queue.push_back(std::move(frame));
    connection._queuedBytes += payload.size();
    _queuedTotal += payload.size();
    if (!asked) {
        lws_callback_on_writable(connection._wsi);
    }
}

bool Server::_RoomToQueue(Connection& connection, size_t size) {
    while (_queuedTotal + size > _options.maxQueuedBytesTotal) {
        Connection* most = nullptr;
        for (const auto& entry : _connections) {
            Connection* other = entry.second.get();
            if (other != &connection && (most == nullptr || other->_queuedBytes > most->_queuedBytes)) {
                most = other;
            }
        }
        if (most == nullptr || most->_queuedBytes <= connection._queuedBytes + size) {
            if (connection._queuedBytes == 0) {
                return true;  // a single frame goes out alone
            }
            most = &connection;
        }
        LOG(WARNING) << "WebSocket client " << most->_address << ":" << most->_port << " does not read: "
                     << most->_queuedBytes << " bytes waiting, the most of all connections (" << _queuedTotal
                     << " bytes in all); closing the connection";
        _Drop(*most, close_code::kPolicy, "does not read");
        if (most == &connection) {
            return false;
        }
    }
    return true;
}

void Server::_Close(const std::shared_ptr<Connection>& connection, uint16_t code, std::string_view reason) {
    _Leaving(*connection);
    connection->_state = Connection::State::Closing;
    _ClearQueue(*connection);
    connection->_pingDue = false;
    connection->_closeCode = code;
    connection->_closeReason.assign(reason.substr(0, kMaxCloseReason));
    _Disconnected(connection, code, connection->_closeReason);
    // The handler may have stopped the server, which has let go of the library's connection.
    if (connection->_wsi != nullptr) {
        // Bounds the wait for a peer that does not read: without a writable callback the close frame
        // cannot go out, and the library drops the connection when this expires.
        lws_set_timeout(connection->_wsi, PENDING_TIMEOUT_USER_OK, static_cast<int>(_options.closeGrace.count()));
        lws_callback_on_writable(connection->_wsi);
    }
}

void Server::_Terminate(const std::shared_ptr<Connection>& connection) {
    _Leaving(*connection);
    connection->_state = Connection::State::Ended;
    _ClearQueue(*connection);
    _Disconnected(connection, close_code::kAbnormal, {});
    struct lws* wsi = connection->_wsi;
    if (wsi == nullptr) {
        return;
    }
    if (wsi == _serviced) {
        _dropServiced = true;  // the library's own callback about it returns nonzero
    } else {
        // Closes the socket before returning; the library's closed callback finds the connection ended.
        lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
    }
}

void Server::_Drop(Connection& connection, uint16_t code, std::string_view reason) {
    _Leaving(connection);
    connection._state = Connection::State::Dropping;
    _ClearQueue(connection);
    connection._pingDue = false;
    connection._dropCode = code;
    connection._closeCode = code;
    connection._closeReason.assign(reason.substr(0, kMaxCloseReason));
    if (connection._wsi != nullptr) {
        // From the loop, not inside the Send that overflowed: the close frame goes out when the
        // peer reads again, and the library drops the connection at the end of the grace time
        // otherwise; the disconnection handler runs then.
        lws_set_timeout(connection._wsi, PENDING_TIMEOUT_USER_OK, static_cast<int>(_options.closeGrace.count()));
        lws_callback_on_writable(connection._wsi);
    }
}

void Server::_Disconnected(const std::shared_ptr<Connection>& connection, uint16_t code, std::string_view reason) {
    if (!_onDisconnection) {
        return;
    }
    try {
        _onDisconnection(connection, code, reason);
    } catch (const std::exception& e) {
        LOG(ERROR) << "WebSocket disconnection handler failed: " << e.what();
    }
}

// ----- auto-ping -----

void Server::_StartPingTimer() {
    if (_pingInterval.count() <= 0) {
        _StopPingTimer();
        return;
    }
    if (!_pingTimer) {
        _pingTimer = _loop->Resource<uv::Timer>();
        if (!_pingTimer) {
            LOG(ERROR) << "WebSocket server cannot start its pings";
            return;
        }
        _pingTimer->OnTimer([this] { _PingTick(); });
    }
    _pingTimer->Start(_pingInterval, _pingInterval);
}

void Server::_StopPingTimer() {
    if (_pingTimer) {
        _pingTimer->Close();
        _pingTimer.reset();
    }
    if (_pingVerdict) {
        _pingVerdict->Close();
        _pingVerdict.reset();
    }
}

// A connection counts as silent only for time in which the loop was served. A tick comes late when
// the loop was held (a long callback of the daemon's), and what the peer sent meanwhile is still
// unread then: the tick finds it silent but leaves the verdict until the loop has read its sockets
// again. A ping that went out late (the loop was held between tick and write) gets its full answer
// time before it is judged.
void Server::_PingTick() {
    const auto now = std::chrono::steady_clock::now();
    bool silent = false;
    for (auto& connection : _Snapshot()) {
        if (connection->_state != Connection::State::Open || connection->_wsi == nullptr) {
            continue;
        }
        if (connection->_heard) {
            connection->_heard = false;
            connection->_pingDue = true;
            lws_callback_on_writable(connection->_wsi);
        } else if (!connection->_pingDue && now - connection->_pingSent >= _pingInterval / 2) {
            connection->_silent = true;
            silent = true;
        }
    }
    if (!silent) {
        return;
    }
    if (!_pingVerdict) {
        _pingVerdict = _loop->Resource<uv::Idle>();
        if (!_pingVerdict) {
            _PingVerdict();  // no way to wait: judged at once, as without a held loop
            return;
        }
        _pingVerdict->OnIdle([this] {
            // The first pass comes before the loop's socket phase of the tick's iteration; the idle
            // handle keeps that phase from waiting, so the second pass follows right after it.
            if (++_pingVerdictPasses >= 2) {
                _pingVerdict->Stop();
                _PingVerdict();
            }
        });
    }
    _pingVerdictPasses = 0;
    _pingVerdict->Start();
}

void Server::_PingVerdict() {
    for (auto& connection : _Snapshot()) {
        if (!connection->_silent) {
            continue;
        }
        connection->_silent = false;
        if (connection->_state != Connection::State::Open || connection->_wsi == nullptr) {
            continue;
        }
        if (!connection->_heard) {
            LOG(INFO) << "WebSocket client " << connection->_address << ":" << connection->_port
                       << " silent since the previous ping; dropping it";
            _Terminate(connection);
            continue;
        }
        connection->_heard = false;
        connection->_pingDue = true;
        lws_callback_on_writable(connection->_wsi);
    }
}

// ----- the library context -----

void Server::_ReleaseContext() {
    if (_context == nullptr || _contextReleased) {
        return;
    }
    if (_callbackDepth == 0) {
        _ReleaseContextNow();
        return;
    }
    // Inside one of the library's callbacks the context cannot be torn down: a timer of our own does
    // it as soon as the callback has returned.
    if (!_releaseTimer) {
        _releaseTimer = _loop->Resource<uv::Timer>();
        if (!_releaseTimer) {
            return;  // the destructor does it
        }
        _releaseTimer->OnTimer([this] { _ReleaseContextNow(); });
        _releaseTimer->Start(std::chrono::milliseconds{0});
    }
}

void Server::_ReleaseContextNow() {
    if (_releaseTimer) {
        _releaseTimer->Close();
        _releaseTimer.reset();
    }
    if (_context == nullptr || _contextReleased) {
        return;
    }
    _contextReleased = true;
    _vhost = nullptr;
    // Closes the sockets and starts closing the library's loop handles, which the loop completes: the
    // sockets' handles in the next closing phase, then, from their close callbacks, the library's own
    // timer and idle handles in the one after. The context's memory holds those handles, so the second
    // call that frees it waits until a timer of ours has fired in kReapIterations later iterations
    // (a timer fires at most once per iteration), well past those two phases; the destructor does it
    // when the loop stops before.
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

std::vector<std::shared_ptr<Connection>> Server::_Snapshot() const {
    std::vector<std::shared_ptr<Connection>> connections;
    connections.reserve(_connections.size());
    for (const auto& entry : _connections) {
        connections.push_back(entry.second);
    }
    std::sort(connections.begin(), connections.end(),
              [](const auto& a, const auto& b) { return a->Id() < b->Id(); });
    return connections;
}

}  // namespace qel::base::websocket
