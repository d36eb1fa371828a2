#include "core/api/api_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <easylogging++.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>

namespace qel::core::api {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 64;
constexpr int kMaxEvents = 64;

// The connections handed to gRPC by descriptor, with the client each one carries.
std::mutex gPeersMutex;
std::unordered_map<int, std::string> gPeers;

// The peer as gRPC writes it, and the address alone.
std::pair<std::string, std::string> _PeerName(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
        return {std::string("ipv6:%5B") + text + "%5D:" + std::to_string(ntohs(v6.sin6_port)), text};
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    return {std::string("ipv4:") + text + ":" + std::to_string(ntohs(v4.sin_port)), text};
}

}  // namespace

ApiGate::ApiGate(std::string serverName, Limits limits, HandOver handOver)
    : _serverName(std::move(serverName)),
      _limits(limits),
      _handOver(std::move(handOver)),
      _pool(limits.connections, limits.perAddress),
      _buffer(kChunk) {}

ApiGate::~ApiGate() { Stop(); }

std::string ApiGate::PeerOf(const std::string& grpcPeer) {
    if (grpcPeer.rfind("fd:", 0) != 0) {
        return grpcPeer;
    }
    const int fd = std::atoi(grpcPeer.c_str() + 3);
    std::lock_guard<std::mutex> lock(gPeersMutex);
    auto found = gPeers.find(fd);
    return found == gPeers.end() ? grpcPeer : found->second;
}

std::string ApiGate::AddressOf(const std::string& peer) {
    const size_t port = peer.rfind(':');
    if (peer.rfind("ipv4:", 0) == 0 && port > 5) {
        return peer.substr(5, port - 5);
    }
    const std::string open = "ipv6:%5B", close = "%5D:";
    const size_t end = peer.rfind(close);
    if (peer.rfind(open, 0) == 0 && end != std::string::npos && end >= open.size()) {
        return peer.substr(open.size(), end - open.size());
    }
    return peer;
}

bool ApiGate::Listen(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return false;
    }
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            continue;
        }
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (a->ai_family == AF_INET6) {
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        }
        // A port the system chose for the first address is used for the others too.
        sockaddr_storage address{};
        std::memcpy(&address, a->ai_addr, a->ai_addrlen);
        if (_port != 0) {
            reinterpret_cast<sockaddr_in&>(address).sin_port = htons(_port);  // same offset in sockaddr_in6
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), a->ai_addrlen) != 0 || listen(fd, kListenBacklog) != 0) {
            close(fd);
            continue;
        }
        if (_port == 0) {
            socklen_t length = sizeof(address);
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
            _port = ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
        }
        _listeners.push_back(fd);
    }
    freeaddrinfo(found);
    return !_listeners.empty();
}

void ApiGate::Start(const std::string& threadName) {
    if (_thread.joinable() || _listeners.empty()) {
        return;
    }
    _epoll = epoll_create1(EPOLL_CLOEXEC);
    _wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    _spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd : _listeners) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &event);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = _wake;
    epoll_ctl(_epoll, EPOLL_CTL_ADD, _wake, &event);
    _stopping = false;
    _thread = std::thread([this] { _Run(); });
    pthread_setname_np(_thread.native_handle(), threadName.substr(0, 15).c_str());
}

void ApiGate::Prove(const std::string& peer) {
    std::lock_guard<std::mutex> lock(_proofsMutex);
    if (_proofs.size() >= kProofsWaiting || std::find(_proofs.begin(), _proofs.end(), peer) != _proofs.end()) {
        return;
    }
    _proofs.push_back(peer);
    _proofsWaiting = true;
    if (_wake >= 0) {
        const uint64_t one = 1;
        (void)!write(_wake, &one, sizeof(one));
    }
}

void ApiGate::Stop() {
    if (_thread.joinable()) {
        _stopping = true;
        const uint64_t one = 1;
        (void)!write(_wake, &one, sizeof(one));
        _thread.join();
    }
    std::vector<uint64_t> ids;
    for (auto& entry : _connections) {
        ids.push_back(entry.first);
    }
    for (uint64_t id : ids) {
        _Close(id);
    }
    for (int fd : _listeners) {
        close(fd);
    }
    _listeners.clear();
    std::lock_guard<std::mutex> lock(_proofsMutex);
    for (int* fd : {&_epoll, &_wake, &_spare}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

void ApiGate::_Run() {
    epoll_event events[kMaxEvents];
    while (!_stopping) {
        _TakeProofs();
        _ResumeListeners();
        const int count = epoll_wait(_epoll, events, kMaxEvents, _WaitTimeout());
        if (count < 0 && errno != EINTR) {
            LOG(ERROR) << _serverName << ": the gate cannot wait for its connections: " << std::strerror(errno);
            return;
        }
        for (int i = 0; i < count && !_stopping; ++i) {
            const int fd = events[i].data.fd;
            const uint32_t what = events[i].events;
            if (fd == _wake) {
                uint64_t times = 0;
                (void)!read(_wake, &times, sizeof(times));
                _TakeProofs();
                continue;
            }
            if (std::find(_listeners.begin(), _listeners.end(), fd) != _listeners.end()) {
                _Accept(fd);
                continue;
            }
            auto owner = _byFd.find(fd);
            if (owner == _byFd.end()) {
                continue;  // closed by an earlier event of this round
            }
            const uint64_t id = owner->second;
            Connection& c = *_connections.at(id);
            const bool isClient = fd == c.client;
            if (isClient && (what & (EPOLLERR | EPOLLHUP)) != 0) {
                _Close(id);
                continue;
            }
            if ((what & EPOLLOUT) != 0) {
                if (!_Flush(fd, isClient ? c.toClient : c.toServer)) {
                    _Close(id);
                    continue;
                }
            }
            if (!isClient && (what & (EPOLLERR | EPOLLHUP)) != 0) {
                // gRPC closed its end: what it wrote last (its GOAWAY) still goes to the client, as
                // far as the client takes it now.
                while (_connections.count(id) != 0 && c.toClient.Empty() && _ServerReadable(c)) {
                }
                if (_connections.count(id) != 0) {
                    _Close(id);
                }
                continue;
            }
            if ((what & EPOLLIN) != 0) {
                if (isClient) {
                    _ClientReadable(c);
                } else {
                    _ServerReadable(c);
                }
            }
            if (_connections.count(id) != 0) {
                _UpdateEvents(c);
            }
        }
        _CheckDeadlines();
    }
}

int ApiGate::_WaitTimeout() {
    std::optional<Clock::time_point> next = _listenersBackAt;
    for (auto& entry : _connections) {
        auto deadline = entry.second->check.Deadline();
        if (deadline && (!next || *deadline < *next)) {
            next = deadline;
        }
    }
    if (!next) {
        return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count() + 1;
    return static_cast<int>(std::max<int64_t>(0, left));
}

void ApiGate::_CheckDeadlines() {
    const auto now = Clock::now();
    std::vector<uint64_t> late;
    for (auto& entry : _connections) {
        auto deadline = entry.second->check.Deadline();
        if (deadline && *deadline <= now) {
            late.push_back(entry.first);
        }
    }
    for (uint64_t id : late) {
        // What the client sent is read before it is judged: a round of events holds at most
        // kMaxEvents, and on a busy unit its bytes may be waiting behind the others'.
        _ClientReadable(*_connections.at(id));
        auto still = _connections.find(id);
        if (still == _connections.end()) {
            continue;
        }
        Connection& c = *still->second;
        if (c.check.Broken()) {
            continue;  // ended by what it sent
        }
        if (c.check.CheckTime(now)) {
            _UpdateEvents(c);
            continue;
        }
        _End(c, c.check.Reason());
    }
}

void ApiGate::_PauseListeners() {
    for (int fd : _listeners) {
        epoll_ctl(_epoll, EPOLL_CTL_DEL, fd, nullptr);
    }
    _listenersBackAt = Clock::now() + _budget->UntilAccept();
}

void ApiGate::_ResumeListeners() {
    if (!_listenersBackAt || Clock::now() < *_listenersBackAt) {
        return;
    }
    _listenersBackAt.reset();
    for (int fd : _listeners) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &event);
    }
}

void ApiGate::_Accept(int listener) {
    for (;;) {
        if (_listenersBackAt) {
            return;  // paused by another listener's accept of this round
        }
        // The accept is taken once a connection is had: an empty backlog costs the budget nothing.
        if (_budget && _budget->UntilAccept() > Clock::duration::zero()) {
            _PauseListeners();
            return;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        const int client =
            accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client >= 0 && _budget) {
            _budget->TakeAccept();
        }
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if ((errno == EMFILE || errno == ENFILE) && _spare >= 0) {
                // Out of descriptors: the connection would stay in the backlog and wake the gate
                // again at once. The spare descriptor makes room to take it and close it. The
                // system reports the want of a descriptor before it looks for a connection, so
                // the backlog may be empty: then the gate goes back to waiting.
                close(_spare);
                const int refused = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (refused >= 0) {
                    _Report("a client", "out of descriptors");
                    close(refused);
                }
                _spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (refused < 0) {
                    return;
                }
                continue;
            }
            return;  // EAGAIN
        }
        if (!_accepting) {
            close(client);
            continue;
        }
        // A proof given before this client connected counts for it.
        _TakeProofs();
        auto [peer, host] = _PeerName(address);
        const auto now = Clock::now();
        if (_budget) {
            // First of all: a connection refused here costs the unit no more than its accept.
            const auto verdict = _budget->Take(host, now);
            if (verdict != base::StrangerBudget::Verdict::Admitted) {
                _Report(peer, verdict == base::StrangerBudget::Verdict::AddressTooFast
                                  ? "new connections past its address's share of the budget"
                                  : "new connections past the budget in all");
                close(client);
                continue;
            }
        }
        if (!_ledger.Connect(host, now)) {
            // Before the pool: a client reconnecting too fast takes no other's place.
            _Report(peer, "connections too fast");
            close(client);
            continue;
        }
        const uint64_t id = _nextId++;
        const bool proven = _budget && _budget->Proven(host, now);
        auto admission = _pool.Admit(host, id, true, proven ? kStandingProven : kStandingNewcomer);
        if (!admission) {
            _Report(peer, "connections full");
            close(client);
            continue;
        }
        if (admission.evicted) {
            Connection& evicted = *_connections.at(*admission.evicted);
            _End(evicted, "connections full");
        }
        // As gRPC does with its own connections: what it writes goes out at once, not held for
        // the acknowledgement of what went before (a call's answer comes in several writes).
        const int on = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        std::shared_ptr<Http2FrameCheck::Bucket> addressStreams = _streamsByAddress[host].lock();
        if (!addressStreams) {
            addressStreams = std::make_shared<Http2FrameCheck::Bucket>(
                Http2FrameCheck::Bucket{static_cast<double>(Http2FrameCheck::kAddressNewStreamBurst), now});
            _streamsByAddress[host] = addressStreams;
        }
        auto connection = std::make_unique<Connection>(now, _ledger.NewStreamTokens(host, now), addressStreams);
        connection->id = id;
        connection->client = client;
        connection->peer = peer;
        connection->address = host;
        connection->proven = proven;
        if (proven) {
            ++_provenCount;
        }
        _byFd[client] = id;
        epoll_event event{};
        event.data.fd = client;
        epoll_ctl(_epoll, EPOLL_CTL_ADD, client, &event);
        Connection& c = *connection;
        _connections.emplace(id, std::move(connection));
        _connectionCount = _connections.size();
        // gRPC gets the connection at once, so that its SETTINGS (8 streams at most) reach the
        // client before the client has opened all the streams it means to: a client that waits
        // for none (h2load opens up to 100 at once) then keeps to them sooner.
        if (!_HandOverToServer(c)) {
            _Close(id);
            continue;
        }
        _UpdateEvents(c);
    }
}

bool ApiGate::_HandOverToServer(Connection& c) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        return false;
    }
    c.server = pair[0];
    {
        std::lock_guard<std::mutex> lock(gPeersMutex);
        gPeers[pair[1]] = c.peer;
    }
    _byFd[pair[0]] = c.id;
    epoll_event event{};
    event.data.fd = pair[0];
    epoll_ctl(_epoll, EPOLL_CTL_ADD, pair[0], &event);
    c.serverEvents = 0;
    _handOver(pair[1]);
    return true;
}

void ApiGate::_ClientReadable(Connection& c) {
    if (!c.toServer.Empty()) {
        return;  // the server has not taken the last chunk yet
    }
    const ssize_t got = read(c.client, _buffer.data(), _buffer.size());
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (got <= 0) {
        _Close(c.id);
        return;
    }
    if (!c.check.FromClient(_buffer.data(), static_cast<size_t>(got), Clock::now())) {
        _End(c, c.check.Reason());
        return;
    }
    // Weighed before the server gets it: gRPC takes every stream a chunk opens at once and keeps
    // a call for each, so a chunk that would pass the bounds must not reach it.
    if (!_Weigh(c)) {
        return;
    }
    if (!_Write(c.server, c.toServer, _buffer.data(), static_cast<size_t>(got))) {
        _Close(c.id);
    }
}

bool ApiGate::_ServerReadable(Connection& c) {
    if (!c.toClient.Empty()) {
        return false;  // the client has not taken the last chunk yet
    }
    const ssize_t got = read(c.server, _buffer.data(), _buffer.size());
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return false;
    }
    if (got <= 0) {
        _Close(c.id);
        return false;
    }
    const bool kept = c.check.FromServer(_buffer.data(), static_cast<size_t>(got), Clock::now());
    if (!_Write(c.client, c.toClient, _buffer.data(), static_cast<size_t>(got))) {
        _Close(c.id);
        return false;
    }
    if (!kept) {
        // The server ended early a stream its client had no token left to pay for.
        _End(c, c.check.Reason());
        return false;
    }
    return _Weigh(c);
}

bool ApiGate::_Weigh(Connection& c) {
    const uint64_t id = c.id;
    _held = _held - c.held + c.check.Held();
    c.held = c.check.Held();
    const size_t unfinished = c.check.UnfinishedRequests();
    if (unfinished != c.unfinished) {
        size_t& ofAddress = _unfinishedByAddress[c.address];
        ofAddress = ofAddress - c.unfinished + unfinished;
        c.unfinished = unfinished;
        const std::string address = c.address;
        while (_unfinishedByAddress[address] > _limits.unfinishedPerAddress) {
            Connection* most = nullptr;
            for (auto& entry : _connections) {
                Connection& candidate = *entry.second;
                if (candidate.address == address && (most == nullptr || candidate.unfinished > most->unfinished)) {
                    most = &candidate;
                }
            }
            if (most == nullptr || most->unfinished == 0) {
                break;
            }
            _End(*most, "unfinished requests past the bound");
        }
        if (_unfinishedByAddress[address] == 0) {
            _unfinishedByAddress.erase(address);
        }
    }
    while (_held > _limits.held) {
        // The address whose connections hold the most, and its connection holding the most.
        std::unordered_map<std::string, size_t> byAddress;
        for (auto& entry : _connections) {
            byAddress[entry.second->address] += entry.second->held;
        }
        const auto most = std::max_element(byAddress.begin(), byAddress.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        Connection* victim = nullptr;
        for (auto& entry : _connections) {
            Connection& candidate = *entry.second;
            if (candidate.address == most->first && (victim == nullptr || candidate.held > victim->held)) {
                victim = &candidate;
            }
        }
        if (victim == nullptr || victim->held == 0) {
            break;
        }
        _End(*victim, "unfinished requests past the bound");
    }
    _heldNow = _held;
    return _connections.count(id) != 0;
}

bool ApiGate::_Write(int fd, Pending& pending, const uint8_t* data, size_t size) {
    size_t written = 0;
    while (written < size) {
        const ssize_t n = send(fd, data + written, size - written, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                break;
            }
            return false;
        }
        written += static_cast<size_t>(n);
    }
    if (written < size) {
        pending.bytes.assign(data + written, data + size);
        pending.offset = 0;
    }
    return true;
}

bool ApiGate::_Flush(int fd, Pending& pending) {
    while (!pending.Empty()) {
        const ssize_t n = send(fd, pending.bytes.data() + pending.offset, pending.bytes.size() - pending.offset,
                               MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN;
        }
        pending.offset += static_cast<size_t>(n);
    }
    // The chunk is gone: its memory goes with it (an idle connection keeps none).
    std::vector<uint8_t>().swap(pending.bytes);
    pending.offset = 0;
    return true;
}

void ApiGate::_UpdateEvents(Connection& c) {
    // Each side is read only while the other has taken all it was given.
    const uint32_t client = (c.toServer.Empty() ? EPOLLIN : 0u) | (c.toClient.Empty() ? 0u : EPOLLOUT);
    const uint32_t server = (c.toClient.Empty() ? EPOLLIN : 0u) | (c.toServer.Empty() ? 0u : EPOLLOUT);
    for (auto [fd, wanted, current] : {std::tuple<int, uint32_t, uint32_t*>{c.client, client, &c.clientEvents},
                                       std::tuple<int, uint32_t, uint32_t*>{c.server, server, &c.serverEvents}}) {
        if (fd >= 0 && wanted != *current) {
            epoll_event event{};
            event.events = wanted;
            event.data.fd = fd;
            epoll_ctl(_epoll, EPOLL_CTL_MOD, fd, &event);
            *current = wanted;
        }
    }
}

void ApiGate::_End(Connection& c, const std::string& reason) {
    _Report(c.peer, reason);
    ++_endedCount;
    // gRPC's end first: it sees the connection closed and frees what it held.
    if (c.server >= 0) {
        epoll_ctl(_epoll, EPOLL_CTL_DEL, c.server, nullptr);
        _byFd.erase(c.server);
        close(c.server);
        c.server = -1;
    }
    if (c.check.PrefaceDone() && c.check.ServerAtFrameBoundary()) {
        const std::string goAway = c.check.GoAway();
        if (c.toClient.Empty()) {
            _Write(c.client, c.toClient, reinterpret_cast<const uint8_t*>(goAway.data()), goAway.size());
        } else {
            c.toClient.bytes.insert(c.toClient.bytes.end(), goAway.begin(), goAway.end());
            _Flush(c.client, c.toClient);
        }
    }
    // What the client does not take at once is dropped with it.
    shutdown(c.client, SHUT_WR);
    _Close(c.id);
}

void ApiGate::_Close(uint64_t id) {
    auto found = _connections.find(id);
    if (found == _connections.end()) {
        return;
    }
    Connection& c = *found->second;
    _held -= c.held;
    _heldNow = _held;
    if (c.unfinished != 0) {
        auto ofAddress = _unfinishedByAddress.find(c.address);
        ofAddress->second -= c.unfinished;
        if (ofAddress->second == 0) {
            _unfinishedByAddress.erase(ofAddress);
        }
    }
    const auto now = Clock::now();
    _ledger.Closed(c.address, c.check.Spent(now), now);
    for (int fd : {c.client, c.server}) {
        if (fd >= 0) {
            if (_epoll >= 0) {
                epoll_ctl(_epoll, EPOLL_CTL_DEL, fd, nullptr);
            }
            _byFd.erase(fd);
            close(fd);
        }
    }
    _pool.Remove(id);
    if (c.proven) {
        --_provenCount;
    }
    const std::string address = c.address;
    _connections.erase(found);
    auto streams = _streamsByAddress.find(address);
    if (streams != _streamsByAddress.end() && streams->second.expired()) {
        _streamsByAddress.erase(streams);
    }
    _connectionCount = _connections.size();
}

void ApiGate::_TakeProofs() {
    if (!_proofsWaiting) {
        return;
    }
    std::vector<std::string> proofs;
    {
        std::lock_guard<std::mutex> lock(_proofsMutex);
        proofs.swap(_proofs);
        _proofsWaiting = false;
    }
    const auto now = Clock::now();
    for (const std::string& peer : proofs) {
        if (_budget) {
            _budget->Prove(AddressOf(peer), now);
        }
        for (auto& entry : _connections) {
            Connection& c = *entry.second;
            if (c.peer == peer && !c.proven) {
                c.proven = true;
                ++_provenCount;
                _pool.SetStanding(c.id, kStandingProven);
            }
        }
    }
}

void ApiGate::_Report(const std::string& peer, const std::string& reason) {
    // A flooder that connects again and again is cut off many times a second: one line a second,
    // which counts the others closed since the line before.
    const size_t times = _lines.Add(Clock::now());
    if (times == 0) {
        _lastUnlogged = peer + " (" + reason + ")";
        return;
    }
    std::string more;
    if (times > 1) {
        more = "; " + std::to_string(times - 1) + " more closed since the line before, the last of " + _lastUnlogged;
    }
    LOG(WARNING) << _serverName << ": closing the connection of " << peer << " (" << reason << ")" << more;
}

}  // namespace qel::core::api
