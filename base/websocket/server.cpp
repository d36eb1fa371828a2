#include "base/websocket/server.h"

#include <easylogging++.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

#include "base/websocket/peer_address.h"

namespace qel::base::websocket {

namespace {

constexpr size_t kMaxCloseReason = 123;  // a close frame's payload is at most 125 bytes, 2 of them the code
constexpr uint16_t kTryAgainLater = close_code::kTryAgainLater;

std::atomic<uint64_t> g_lastConnectionId{0};

AdmissionLimits _AdmissionLimits(const ServerOptions& options) {
    AdmissionLimits limits;
    limits.maxConnections = options.maxConnections;
    limits.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
    limits.maxSockets = options.maxSockets;
    limits.handshakeTimeout = options.handshakeTimeout;
    return limits;
}

}  // namespace

Server::Server(std::shared_ptr<uv::Loop> loop, ServerOptions options)
    : _loop(std::move(loop)),
      _options(std::move(options)),
      _library(_loop, *this, _options.acceptOrigin),
      _admission(
          _loop, _AdmissionLimits(_options), [this](struct lws* wsi) { _library.CloseSocketNow(wsi); },
          _options.budget),
      _receiveBudget(_options.maxBufferedBytes, _freed),
      _sendTotal(_freed),
      _autoPing(
          _loop, [this] { return _Snapshot(); },
          [this](const std::shared_ptr<Connection>& connection) { _Terminate(connection); }),
      _lateVerdict(_loop, [this] { _CloseLateMessages(); }) {
    _receiveBudget.OnNoRoom([this](const std::string& address, size_t wanted) { return _MakeRoom(address, wanted); });
    if (_options.provenAfter.count() > 0) {
        _autoPing.SetProving(_options.provenAfter,
                             [this](const std::shared_ptr<Connection>& connection) { _Proven(connection); });
    }
}

Server::~Server() {
    // The owner is going away: its handlers must not run any more.
    _onConnection = nullptr;
    _onMessage = nullptr;
    _onDisconnection = nullptr;
    Stop();
    // While the library still reports its sockets' ends here.
    _library.Destroy();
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
    _autoPing.SetInterval(interval);
    if (_phase == Phase::Listening) {
        _autoPing.Start();
    }
}

bool Server::Listen(uint16_t port, const std::string& host) {
    const std::string where = (host.empty() ? std::string("port ") : host + " port ") + std::to_string(port);
    if (_phase != Phase::Idle) {
        LOG(ERROR) << "WebSocket server cannot listen on " << where << ": it "
                   << (_phase == Phase::Listening ? "already listens" : "has been stopped");
        return false;
    }
    if (!_library.Listen(port, host, _admission.SocketLimit(), where, _options.budget)) {
        _phase = Phase::Stopped;
        return false;
    }
    _phase = Phase::Listening;
    _admission.Start();
    LOG(DEBUG) << "WebSocket server listening on " << (host.empty() ? std::string("port ") : host + " port ")
               << Port();
    if (_autoPing.Interval().count() > 0) {
        _autoPing.Start();
    }
    return true;
}

uint16_t Server::Port() const {
    if (_phase != Phase::Listening) {
        return 0;
    }
    return _library.Port();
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
    _autoPing.Stop();
    _lateVerdict.Stop();
    for (auto* timer : {&_messageTimer, &_resumeTimer}) {
        if (*timer) {
            (*timer)->Close();
            timer->reset();
        }
    }
    _admission.Stop();

    auto connections = _Snapshot();
    _connections.clear();
    // The library is about to close every socket: from now on nothing may reach it through a connection.
    for (auto& connection : connections) {
        _admission.ForgetConnection(connection->_wsi);
        connection->_wsi = nullptr;
        connection->_queue.Clear(_sendTotal);
        connection->_reader.Release(_receiveBudget);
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
    _library.Release();
}

// ----- the library's events -----

bool Server::OnSocketAdmission(int fd) {
    return _admission.AdmitSocket(fd);
}

void Server::OnSocketAccepted(struct lws* wsi) {
    _admission.SocketAccepted(wsi, library::SocketOf(wsi));
}

void Server::OnSocketFreed(struct lws* wsi) {
    _admission.SocketFreed(wsi);
}

void Server::OnOriginRefused(struct lws* wsi, std::string_view origin, std::string_view host) {
    if (const size_t times = _originRefused.Add()) {
        std::string address = "unknown";
        uint16_t port = 0;
        if (!_admission.PeerOf(wsi, address, port)) {
            PeerOfSocket(library::SocketOf(wsi), address, port);
        }
        LOG(WARNING) << "Refusing a WebSocket connection from " << address << ":" << port << " with Origin \""
                     << origin.substr(0, 200) << "\" for host \"" << host.substr(0, 200) << "\"; " << times
                     << " refused so since the last such line";
    }
}

int Server::OnEvent(struct lws* wsi, LibraryEvent event, const void* in, size_t len) {
    // Saved and restored: a callback about one connection may close another one synchronously.
    struct lws* outerServiced = _serviced;
    bool outerDrop = _dropServiced;
    _serviced = wsi;
    _dropServiced = false;

    int result = 0;
    if (event == LibraryEvent::Established) {
        _OnEstablished(wsi);
    } else if (event == LibraryEvent::Closed) {
        _OnClosed(wsi);
    } else {
        auto found = _connections.find(wsi);
        if (found != _connections.end()) {
            auto connection = found->second;  // kept alive through the handlers
            switch (event) {
                case LibraryEvent::Receive:
                    _OnReceive(*connection, in, len);
                    break;
                case LibraryEvent::Pong:
                    connection->_ping.heard = true;
                    break;
                case LibraryEvent::Writable:
                    result = _OnWritable(*connection);
                    break;
                case LibraryEvent::PeerClose:
                    _OnPeerClose(*connection, in, len);
                    break;
                default:
                    break;
            }
        }
    }
    // A connection terminated during its own callback is dropped by returning nonzero: the library
    // then closes it without a close frame once the callback has returned.
    if (_dropServiced && event != LibraryEvent::Closed) {
        result = -1;
    }

    _serviced = outerServiced;
    _dropServiced = outerDrop;
    return result;
}

void Server::_OnEstablished(struct lws* wsi) {
    if (_phase != Phase::Listening) {
        _dropServiced = true;
        return;
    }
    // The peer as it was when its socket was accepted: one that has reset the connection since is
    // still named.
    std::string address;
    uint16_t port = 0;
    if (!_admission.PeerOf(wsi, address, port)) {
        PeerOfSocket(library::SocketOf(wsi), address, port);
    }
    const bool proven = _options.provenAfter.count() > 0 && _options.budget && _options.budget->Proven(address);
    const int standing = proven ? IConnection::kStandingProven : IConnection::kStandingNewcomer;
    const auto verdict = _admission.AdmitConnection(wsi, address, standing);
    if (!verdict.admitted) {
        _Refuse(wsi, kTryAgainLater, verdict.refusal);
        return;
    }
    if (verdict.evicted) {
        _Evict(*verdict.evicted, address);
    }
    auto connection = std::make_shared<Connection>(this, wsi, ++g_lastConnectionId, std::move(address), port,
                                                   _options.maxMessageSize, _refusedMessages);
    connection->_standing = standing;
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
    library::SetCloseReason(wsi, code, reason.substr(0, kMaxCloseReason));
    _dropServiced = true;
}

void Server::_Evict(struct lws* wsi, const std::string& newcomer) {
    auto found = _connections.find(wsi);
    if (found == _connections.end()) {
        return;
    }
    auto connection = found->second;  // kept alive through its disconnection handler
    _admission.LogEviction(connection->_address + ":" + std::to_string(connection->_port), newcomer);
    _Close(connection, kTryAgainLater, kEvictedReason);
}

void Server::_Leaving(Connection& connection) {
    if (connection._wsi == nullptr) {
        return;
    }
    _admission.ConnectionLeaving(connection._wsi, connection._address);
}

void Server::_SetEvictable(Connection& connection, bool evictable) {
    if (connection._wsi != nullptr) {
        _admission.SetEvictable(connection._wsi, evictable);
    }
}

void Server::_SetStanding(Connection& connection, int standing) {
    if (connection._wsi != nullptr) {
        _admission.SetStanding(connection._wsi, standing);
    }
}

void Server::_Proven(const std::shared_ptr<Connection>& connection) {
    if (connection->_standing < IConnection::kStandingProven) {
        connection->SetStanding(IConnection::kStandingProven);
    }
    // Again at each tick while it stays: its address is kept among the latest proven.
    if (_options.budget) {
        _options.budget->Prove(connection->_address);
    }
}

void Server::_OnReceive(Connection& connection, const void* in, size_t len) {
    connection._ping.heard = true;
    if (connection._state != Connection::State::Open) {
        return;
    }
    struct lws* wsi = connection._wsi;
    const Fragment fragment{static_cast<const char*>(in), len, library::FrameIsBinary(wsi),
                            library::IsFinalFragment(wsi), library::RemainingPayload(wsi)};
    MessageReader::Message message;
    switch (connection._reader.Take(fragment, _receiveBudget, message)) {
        case MessageReader::Outcome::Partial:
            _WatchMessages();
            return;
        case MessageReader::Outcome::TooBig:
            _Close(connection.shared_from_this(), close_code::kMessageTooBig, "message too big");
            return;
        case MessageReader::Outcome::NoRoom:
            _Close(connection.shared_from_this(), close_code::kMessageTooBig, "server busy");
            return;
        case MessageReader::Outcome::Complete:
            break;
    }
    if (_onMessage) {
        try {
            _onMessage(connection.shared_from_this(), message.payload, message.binary ? Opcode::Binary : Opcode::Text);
        } catch (const std::exception& e) {
            LOG(ERROR) << "WebSocket message handler failed: " << e.what();
        }
    }
    std::string().swap(message.buffer);
    _receiveBudget.Freed(message.counted);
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
            library::SetCloseReason(wsi, connection._closeCode, connection._closeReason);
            library::CloseNow(wsi);
        }
        return 0;
    }
    if (connection._state != Connection::State::Open) {
        return 0;
    }
    if (connection._ping.due) {
        if (AutoPing::WritePing(wsi, connection._ping) < 0) {
            return -1;
        }
    } else if (!connection._queue.Empty() && connection._queue.Write(wsi, _sendTotal) < 0) {
        return -1;
    }
    if (connection._ping.due || !connection._queue.Empty()) {
        library::AskWritable(wsi);
    }
    return 0;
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
    connection->_queue.Clear(_sendTotal);
    connection->_reader.Release(_receiveBudget);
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

// ----- operations on connections -----

void Server::_Queue(Connection& connection, std::string_view payload, Opcode opcode) {
    // A frame larger than the bound still goes out alone; what piles up behind it counts.
    const size_t waiting = connection._queue.Bytes();
    if (waiting > 0 && waiting + payload.size() > _options.maxQueuedBytes) {
        if (const size_t times = _notReading.Add()) {
            LOG(WARNING) << "WebSocket client " << connection._address << ":" << connection._port << " does not read: "
                         << waiting << " bytes waiting; closing the connection; " << times
                         << " closed so since the last such line";
        }
        _Drop(connection, close_code::kPolicy, "does not read");
        return;
    }
    if (!_RoomToQueue(connection, payload.size())) {
        return;
    }
    if (connection._queue.Push(payload, opcode == Opcode::Binary, _sendTotal)) {
        library::AskWritable(connection._wsi);
    }
}

bool Server::_RoomToQueue(Connection& connection, size_t size) {
    while (_sendTotal.Bytes() + size > _options.maxQueuedBytesTotal) {
        Connection* most = nullptr;
        for (const auto& entry : _connections) {
            Connection* other = entry.second.get();
            if (other != &connection && (most == nullptr || other->_queue.Bytes() > most->_queue.Bytes())) {
                most = other;
            }
        }
        if (most == nullptr || most->_queue.Bytes() <= connection._queue.Bytes() + size) {
            if (connection._queue.Bytes() == 0) {
                return true;  // a single frame goes out alone
            }
            most = &connection;
        }
        if (const size_t times = _notReading.Add()) {
            LOG(WARNING) << "WebSocket client " << most->_address << ":" << most->_port << " does not read: "
                         << most->_queue.Bytes() << " bytes waiting, the most of all connections ("
                         << _sendTotal.Bytes() << " bytes in all); closing the connection; " << times
                         << " closed so since the last such line";
        }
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
    connection->_queue.Clear(_sendTotal);
    connection->_ping.due = false;
    connection->_closeCode = code;
    connection->_closeReason.assign(reason.substr(0, kMaxCloseReason));
    _Disconnected(connection, code, connection->_closeReason);
    // The handler may have stopped the server, which has let go of the library's connection.
    if (connection->_wsi != nullptr) {
        // Bounds the wait for a peer that does not read: without a writable callback the close frame
        // cannot go out, and the library drops the connection when this expires.
        library::CloseWithin(connection->_wsi, _options.closeGrace);
        library::AskWritable(connection->_wsi);
    }
}

void Server::_Terminate(const std::shared_ptr<Connection>& connection) {
    _Leaving(*connection);
    connection->_state = Connection::State::Ended;
    connection->_queue.Clear(_sendTotal);
    _Disconnected(connection, close_code::kAbnormal, {});
    struct lws* wsi = connection->_wsi;
    if (wsi == nullptr) {
        return;
    }
    if (wsi == _serviced) {
        _dropServiced = true;  // the library's own callback about it returns nonzero
    } else {
        // Closes the socket before returning; the library's closed callback finds the connection ended.
        library::CloseNow(wsi);
    }
}

void Server::_Drop(Connection& connection, uint16_t code, std::string_view reason) {
    _Leaving(connection);
    connection._state = Connection::State::Dropping;
    connection._queue.Clear(_sendTotal);
    connection._ping.due = false;
    connection._dropCode = code;
    connection._closeCode = code;
    connection._closeReason.assign(reason.substr(0, kMaxCloseReason));
    if (connection._wsi != nullptr) {
        // From the loop, not inside the Send that overflowed: the close frame goes out when the
        // peer reads again, and the library drops the connection at the end of the grace time
        // otherwise; the disconnection handler runs then.
        library::CloseWithin(connection._wsi, _options.closeGrace);
        library::AskWritable(connection._wsi);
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

void Server::_PauseReceiving(Connection& connection, std::chrono::milliseconds duration) {
    if (connection._wsi == nullptr || _phase != Phase::Listening) {
        return;
    }
    const auto until = std::chrono::steady_clock::now() + duration;
    if (connection._pausedUntil && *connection._pausedUntil >= until) {
        return;
    }
    if (!_resumeTimer) {
        _resumeTimer = _loop->Resource<uv::Timer>();
        if (!_resumeTimer) {
            return;  // no way to resume it: it keeps receiving
        }
        _resumeTimer->OnTimer([this] { _ResumeReceiving(); });
    }
    if (!connection._pausedUntil) {
        library::ReceiveFlow(connection._wsi, false);
    }
    connection._pausedUntil = until;
    const auto running = _resumeTimer->DueIn();
    if (running.count() == 0 || running > duration) {
        _resumeTimer->Start(std::max(duration, std::chrono::milliseconds{1}));
    }
}

void Server::_ResumeReceiving() {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& entry : _connections) {
        Connection& connection = *entry.second;
        if (!connection._pausedUntil) {
            continue;
        }
        if (*connection._pausedUntil <= now || connection._wsi == nullptr) {
            connection._pausedUntil.reset();
            if (connection._wsi != nullptr) {
                library::ReceiveFlow(connection._wsi, true);
            }
        } else {
            next = next ? std::min(*next, *connection._pausedUntil) : *connection._pausedUntil;
        }
    }
    if (next) {
        _resumeTimer->Start(std::max(std::chrono::ceil<std::chrono::milliseconds>(*next - now), std::chrono::milliseconds{1}));
    }
}

bool Server::_MakeRoom(const std::string& address, size_t wanted) {
    const auto largest = _receiveBudget.LargestHolder();
    if (!largest || largest->first == address || largest->second <= _receiveBudget.HeldBy(address) + wanted) {
        return false;
    }
    // The largest holder's oldest unfinished message gives way.
    Connection* oldest = nullptr;
    for (const auto& entry : _connections) {
        Connection* other = entry.second.get();
        if (other->_address == largest->first && other->_state == Connection::State::Open &&
            other->_reader.Unfinished() && (oldest == nullptr || other->_reader.Begun() < oldest->_reader.Begun())) {
            oldest = other;
        }
    }
    if (oldest == nullptr) {
        return false;
    }
    if (const size_t times = _givingWay.Add()) {
        LOG(WARNING) << "WebSocket client " << oldest->_address << ":" << oldest->_port
                     << " gives way: its address holds " << largest->second
                     << " bytes of unfinished messages, the most of all addresses (" << _receiveBudget.Held()
                     << " bytes in all), and " << address << " needs room; closing the connection; " << times
                     << " closed so since the last such line";
    }
    oldest->_reader.Release(_receiveBudget);
    // Its disconnection handler runs from the loop, not inside the message being received here.
    _Drop(*oldest, close_code::kMessageTooBig, "server busy");
    return true;
}

void Server::_WatchMessages() {
    if (_phase != Phase::Listening) {
        return;
    }
    const auto now = MessageReader::Clock::now();
    std::optional<MessageReader::Clock::time_point> earliest;
    for (const auto& entry : _connections) {
        const MessageReader& reader = entry.second->_reader;
        if (entry.second->_state == Connection::State::Open && reader.Unfinished()) {
            const auto deadline = reader.Deadline(_options.messageGrace, _options.slowestLinkBytesPerSecond);
            earliest = earliest ? std::min(*earliest, deadline) : deadline;
        }
    }
    if (!earliest) {
        if (_messageTimer) {
            _messageTimer->Stop();
        }
        return;
    }
    if (!_messageTimer) {
        _messageTimer = _loop->Resource<uv::Timer>();
        if (!_messageTimer) {
            LOG(ERROR) << "WebSocket server cannot time its unfinished messages";
            return;
        }
        _messageTimer->OnTimer([this] { _lateVerdict.Start(); });
    }
    // Rounded up: a timer that fires a moment early would find nothing late and wait again.
    const auto due = std::chrono::ceil<std::chrono::milliseconds>(*earliest - now);
    const auto running = _messageTimer->DueIn();
    if (running.count() == 0 || running > due) {
        _messageTimer->Start(std::max(due, std::chrono::milliseconds{1}));
    }
}

void Server::_CloseLateMessages() {
    const auto now = MessageReader::Clock::now();
    for (auto& connection : _Snapshot()) {
        const MessageReader& reader = connection->_reader;
        if (connection->_state != Connection::State::Open || !reader.Unfinished()) {
            continue;
        }
        if (reader.Deadline(_options.messageGrace, _options.slowestLinkBytesPerSecond) > now) {
            continue;
        }
        if (const size_t times = _tooSlow.Add()) {
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - reader.Begun());
            LOG(WARNING) << "WebSocket message from " << connection->_address << ":" << connection->_port
                         << " is too slow: " << reader.Received() << " bytes in " << took.count() << " ms, below "
                         << _options.slowestLinkBytesPerSecond << " bytes a second after the first "
                         << _options.messageGrace.count() << " ms; closing the connection; " << times
                         << " closed so since the last such line";
        }
        connection->_reader.Release(_receiveBudget);
        _Close(connection, close_code::kPolicy, "message too slow");
    }
    if (_messageTimer) {
        _messageTimer->Stop();
    }
    _WatchMessages();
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
