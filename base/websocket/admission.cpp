/*
 * Decides which sockets and connections a WebSocket server takes on, and which give way when it is
 * full. AdmitSocket checks a new descriptor against the budget and the socket pool and leaves it
 * pending; SocketAccepted ties it to its wsi and starts the handshake deadline; AdmitConnection
 * enters it in the connection pool and shields its socket from eviction. ConnectionLeaving lifts
 * that shield, and SocketFreed ends the bookkeeping. Sockets closed from here leave the tables at
 * once but stay in _dying until SocketFreed.
 */
#include "base/websocket/admission.h"

#include <easylogging++.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/websocket/iconnection.h"
#include "base/websocket/peer_address.h"

namespace qel::base::websocket {

// Standings are handed to the pool as plain ints, so the two sets of constants have to agree in
// value.
static_assert(IConnection::kStandingNewcomer == FairPool<std::string, struct lws*>::kNewcomer &&
                  IConnection::kStandingProven == FairPool<std::string, struct lws*>::kProven,
              "a connection's standings are the pool's");

namespace {

// maxSockets, bounded by half the open-file limit so that the process keeps descriptors of its own.
size_t _SocketLimit(size_t wanted) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        // An open-file limit of 1024 caps wanted at 512; a limit of 20 gives 10, which is raised
        // to 16. A smaller wanted is kept.
        wanted = std::min<size_t>(wanted, std::max<size_t>(files.rlim_cur / 2, 16));
    }
    return std::max<size_t>(wanted, 1);
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list, so
// _socketLimit has to be declared ahead of _socketPool, which is built from it.
Admission::Admission(std::shared_ptr<uv::Loop> loop, AdmissionLimits limits, CloseSocket closeSocket,
                     std::shared_ptr<StrangerBudget> budget)
    : _loop(std::move(loop)),
      _limits(limits),
      _closeSocket(std::move(closeSocket)),
      _budget(std::move(budget)),
      _socketLimit(_SocketLimit(limits.maxSockets)),
      _socketPool(_socketLimit),
      _connectionPool(limits.maxConnections, limits.maxConnectionsPerAddress) {}

Admission::~Admission() {
    Stop();
}

// The timer's callback holds a bare this, so the timer has to be closed before the object goes;
// the destructor calls Stop for that reason, and a second call finds nothing left to close. The
// pools and socket tables are kept, so SocketFreed still finds its entries after a Stop.
void Admission::Stop() {
    _started = false;
    if (_handshakeTimer) {
        _handshakeTimer->Close();
        _handshakeTimer.reset();
    }
    _handshakes.clear();
}

// ----- sockets -----

bool Admission::AdmitSocket(int fd) {
    if (!_started) {
        return false;
    }
    // Admitted before, but the library made no connection of it (it failed to): forgotten.
    if (_pendingFd >= 0) {
        _socketPool.Remove(_pendingSerial);
        _pendingFd = -1;
    }
    std::string address;
    uint16_t port = 0;
    PeerOfSocket(fd, address, port);
    // Asked before the pool, so that a socket refused by the budget takes no place and evicts
    // nobody.
    if (_budget) {
        const auto verdict = _budget->Take(address);
        if (verdict != StrangerBudget::Verdict::Admitted) {
            // Reset rather than closed in order: no time-wait state is left behind for it.
            const linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            _LogBudgetRefusal(address, verdict);
            return false;
        }
    }
    // A socket closed to make room keeps its descriptor until the library has closed it, a pass of
    // the loop later, and one pass may accept hundreds: past a quarter of the bound of them waiting,
    // only an address that holds nothing may still take another's place, and past half nobody.
    const size_t dying = _dying.size();
    // With a limit of 512, soft is 128: up to 127 dying sockets any address may evict, from 128 to
    // 255 only one with no socket in the pool, and from 256 none. A limit of 1 would give 0, which
    // is raised to 1 so that eviction remains possible while nothing is dying.
    const size_t soft = std::max<size_t>(_socketLimit / 4, 1);
    const bool mayEvict = dying < soft || (dying < 2 * soft && _socketPool.Count(address) == 0);
    // A descriptor number is used again after a close, a serial is not, so the pool and the
    // handshake queue can tell an old socket from a new one.
    const uint64_t serial = ++_lastSocketSerial;
    SocketPool::Admission admission;
    // Skipped only when the pool is full and eviction is barred; the admission then stays empty
    // and is treated as a refusal below.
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
        // The pool knows its victim by serial only; this table leads to the wsi that can be
        // closed.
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
    // Kept until SocketAccepted brings the wsi made for this descriptor. There is a single pending
    // slot, so each admitted socket must be reported there before the next one is offered.
    _pendingFd = fd;
    _pendingSerial = serial;
    _pendingAddress = std::move(address);
    _pendingPort = port;
    return true;
}

void Admission::_LogBudgetRefusal(const std::string& address, StrangerBudget::Verdict verdict) {
    const bool tooFast = verdict == StrangerBudget::Verdict::AddressTooFast;
    // Counted by cause even when no line is due; the two counts are cleared only after a line has
    // reported them.
    ++(tooFast ? _refusedTooFast : _refusedBusy);
    if (const size_t times = _budgetRefused.Add()) {
        LOG(WARNING) << "WebSocket server closed " << times << " sockets at once since the last such line, past the"
                     << " budget of new connections (" << _refusedTooFast << " for their address's own rate, "
                     << _refusedBusy << " for the budget in all); the last from " << address << ", for "
                     << (tooFast ? "its address's own rate" : "the budget in all");
        _refusedTooFast = 0;
        _refusedBusy = 0;
    }
}

// Knows a socket only while it is in _sockets: for one already killed it returns false and leaves
// both outputs untouched.
bool Admission::PeerOf(struct lws* wsi, std::string& address, uint16_t& port) const {
    auto found = _sockets.find(wsi);
    if (found == _sockets.end()) {
        return false;
    }
    address = found->second.address;
    port = found->second.port;
    return true;
}

void Admission::SocketAccepted(struct lws* wsi, int fd) {
    // Passes over sockets that were not admitted here, and a second report of the same one, as
    // _pendingFd is -1 by then.
    if (_pendingFd < 0 || fd != _pendingFd) {
        return;
    }
    _pendingFd = -1;
    const auto now = std::chrono::steady_clock::now();
    _sockets[wsi] = Socket{_pendingSerial, now, false, std::move(_pendingAddress), _pendingPort};
    _socketsBySerial[_pendingSerial] = wsi;
    // Queued in order of acceptance and with one time-out for all, so the front is the first to
    // fall due and a single timer is enough.
    _handshakes.emplace_back(wsi, _pendingSerial);
    // DueIn gives 0 for a timer that is not running. A running one is already set for an earlier
    // socket and is left alone.
    if (!_handshakeTimer || _handshakeTimer->DueIn().count() == 0) {
        _StartHandshakeTimer();
    }
}

// For a socket killed here only the _dying entry is left to remove, and _SocketGone finds nothing;
// for any other it is the other way round.
void Admission::SocketFreed(struct lws* wsi) {
    _dying.erase(wsi);
    _SocketGone(wsi);
}

void Admission::_SocketGone(struct lws* wsi) {
    auto found = _sockets.find(wsi);
    if (found == _sockets.end()) {
        return;
    }
    _socketPool.Remove(found->second.serial);
    _socketsBySerial.erase(found->second.serial);
    _sockets.erase(found);
    // Dropped as soon as the pool has room, so that filling up again counts as reaching the limit
    // anew.
    _atSocketLimit = _atSocketLimit && _socketPool.Full();
}

void Admission::_KillSocket(struct lws* wsi) {
    // Forgotten at once: the library closes its descriptor and frees it only in a later pass of the loop.
    _SocketGone(wsi);
    // Entered before the close is requested: should SocketFreed run from within that call, it
    // finds the entry. Added afterwards, the entry would stay behind and count against later
    // evictions.
    _dying.insert(wsi);
    _closeSocket(wsi);
}

// ----- the handshake deadline -----

void Admission::_CloseLateHandshakes() {
    const auto now = std::chrono::steady_clock::now();
    while (!_handshakes.empty()) {
        const auto [wsi, serial] = _handshakes.front();
        auto found = _sockets.find(wsi);
        // Entries are not taken out when a socket goes or completes its handshake, but dropped
        // here. The serial catches a wsi address in use again: an entry queued with serial 7 is
        // stale when the table now has 9 for that wsi.
        if (found == _sockets.end() || found->second.serial != serial || found->second.connected) {
            _handshakes.pop_front();
            continue;
        }
        // A socket exactly at its deadline counts as late. The first one still in time ends the
        // loop, as those behind it were accepted later.
        if (found->second.accepted + _limits.handshakeTimeout > now) {
            break;
        }
        _handshakes.pop_front();
        if (const size_t times = _handshakesLate.Add()) {
            LOG(INFO) << "WebSocket server closing a socket of " << _socketPool.Size() << " that has not completed"
                      << " a handshake within " << _limits.handshakeTimeout.count() << " ms; "
                      << times << " closed so since the last such line";
        }
        _KillSocket(wsi);
    }
    // The timer is started without a repeat, so each run has to arm it for the new front.
    _StartHandshakeTimer();
}

void Admission::_StartHandshakeTimer() {
    if (_handshakes.empty() || !_started) {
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
    // The front may be gone already. Then due stays 0, and the timer fires soon just to let
    // _CloseLateHandshakes drop the stale entry.
    const auto front = _sockets.find(_handshakes.front().first);
    auto due = std::chrono::milliseconds{0};
    if (front != _sockets.end()) {
        // With 2.3 ms left this gives 3 + 1 = 4 ms; with the deadline past it gives 0 + 1 = 1 ms.
        const auto left = front->second.accepted + _limits.handshakeTimeout - std::chrono::steady_clock::now();
        // Rounded up: the loop's timers may fire a little early by this clock.
        due = std::max(std::chrono::milliseconds{0}, std::chrono::ceil<std::chrono::milliseconds>(left)) +
              std::chrono::milliseconds{1};
    }
    _handshakeTimer->Start(due);
}

// ----- connections -----

Admission::ConnectionVerdict Admission::AdmitConnection(struct lws* wsi, const std::string& address, int standing) {
    ConnectionVerdict verdict;
    const size_t ceiling = _limits.maxConnectionsPerAddress;
    // A ceiling of 0 switches this test off.
    if (ceiling > 0 && _connectionPool.Count(address) >= ceiling) {
        // The insert succeeds only for an address not yet in the set, so one that keeps trying is
        // counted once until ConnectionLeaving takes it out.
        const bool reached = _addressesAtLimit.insert(address).second;
        if (const size_t times = reached ? _addressLimitReached.Add() : 0) {
            LOG(WARNING) << "WebSocket server serves " << ceiling << " connections from " << address
                         << ", its limit for one address; refusing more from it (1013) until some close ("
                         << times << " times an address reached it since the last such line)";
        }
        verdict.refusal = "too many connections from this address";
        return verdict;
    }
    const auto admission = _connectionPool.Admit(address, wsi, true, standing);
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
        verdict.refusal = "too many connections";
        return verdict;
    }
    // From here on the socket no longer gives way to new sockets, and connected makes its queued
    // handshake entry stale, so the deadline passes it by.
    auto socket = _sockets.find(wsi);
    if (socket != _sockets.end()) {
        socket->second.connected = true;
        _socketPool.SetEvictable(socket->second.serial, false);
    }
    verdict.admitted = true;
    // Only named here: unlike AdmitSocket, which kills its victim itself, this leaves the closing
    // to the caller.
    verdict.evicted = admission.evicted;
    return verdict;
}

void Admission::LogEviction(const std::string& victim, const std::string& newcomer) {
    if (const size_t times = _connectionsEvicted.Add()) {
        LOG(WARNING) << "WebSocket server serves " << _limits.maxConnections << " connections, its limit: closing "
                     << victim << " (1013), of the address holding the most,"
                     << " to make room for " << newcomer << "; " << times
                     << " closed so since the last such line";
    }
}

// Gives up the connection's place while its socket may still be open, so a newcomer need not wait
// for the close to finish. The socket becomes evictable again and keeps its place in the socket
// pool until it is freed or killed.
void Admission::ConnectionLeaving(struct lws* wsi, const std::string& address) {
    _connectionPool.Remove(wsi);
    auto socket = _sockets.find(wsi);
    if (socket != _sockets.end()) {
        _socketPool.SetEvictable(socket->second.serial, true);
    }
    // With a ceiling of 10, the address leaves the set once its count is down to 9, and its next
    // refusal is counted as a new event.
    if (_connectionPool.Count(address) < _limits.maxConnectionsPerAddress) {
        _addressesAtLimit.erase(address);
    }
    _atConnectionLimit = _atConnectionLimit && _connectionPool.Full();
}

// Removes the pool entry alone: the socket's evictability and the limit flags stay as they were,
// which ConnectionLeaving would update.
void Admission::ForgetConnection(struct lws* wsi) {
    _connectionPool.Remove(wsi);
}

// Acts on the connection pool; whether the socket beneath may be evicted is set separately, by
// AdmitConnection and ConnectionLeaving.
void Admission::SetEvictable(struct lws* wsi, bool evictable) {
    _connectionPool.SetEvictable(wsi, evictable);
}

void Admission::SetStanding(struct lws* wsi, int standing) {
    _connectionPool.SetStanding(wsi, standing);
}

}  // namespace qel::base::websocket
