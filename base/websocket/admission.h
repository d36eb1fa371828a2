// Admission of the WebSocket server's sockets and connections: the pools shared fairly among peer
// addresses, the descriptor bound, and the handshake deadline.
//
// A socket is counted from its acceptance (handshake included) to the moment the library frees it;
// a connection from its handshake to the moment it stops being open. When a pool is full, the
// address holding the most in it gives way (see ServerOptions for the rules).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/fair_pool.h"
#include "base/log_throttle.h"
#include "base/stranger_budget.h"
#include "base/uv/loop.h"
#include "base/uv/timer.h"

struct lws;

namespace qel::base::websocket {

struct AdmissionLimits {
    size_t maxConnections = 0;
    size_t maxConnectionsPerAddress = 0;  // 0: no such bound
    size_t maxSockets = 0;                // bounded further by the open-file limit
    std::chrono::milliseconds handshakeTimeout{0};
};

class Admission {
public:
    // Closes a socket at once (the library frees it a pass of the loop later).
    using CloseSocket = std::function<void(struct lws* wsi)>;

    struct ConnectionVerdict {
        bool admitted = false;
        const char* refusal = nullptr;             // when refused: the close reason (code 1013)
        std::optional<struct lws*> evicted;        // admitted in its place: the caller closes it
    };

    // `budget` (may be null): what strangers may make the daemon do, shared with its other ports;
    // every socket takes a unit of it before anything else is done for it.
    Admission(std::shared_ptr<uv::Loop> loop, AdmissionLimits limits, CloseSocket closeSocket,
              std::shared_ptr<StrangerBudget> budget = nullptr);
    ~Admission();
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // maxSockets as bounded by half the open-file limit: the process keeps descriptors of its own.
    size_t SocketLimit() const { return _socketLimit; }

    // Sockets are admitted from Start to Stop. Stop also ends the handshake deadline.
    void Start() { _started = true; }
    void Stop();

    // A socket the library has just accepted; false: it is to be closed at once. Its peer's address
    // is read here, once, and kept for the socket's life. It takes a unit of the budget first (a
    // socket refused for it is set to be reset when closed, which leaves nothing behind); then it
    // may close a socket of the address holding the most to make room.
    bool AdmitSocket(int fd);
    // The library has made its connection object `wsi` of socket `fd`.
    void SocketAccepted(struct lws* wsi, int fd);
    // The library frees `wsi`.
    void SocketFreed(struct lws* wsi);
    // The peer of `wsi` as read when its socket was accepted ("unknown" and 0 when it had none
    // then); false when the socket is not known here.
    bool PeerOf(struct lws* wsi, std::string& address, uint16_t& port) const;

    // A handshake is complete: the connection of `wsi` from `address` may open (with `standing`,
    // see IConnection::SetStanding), or is refused.
    ConnectionVerdict AdmitConnection(struct lws* wsi, const std::string& address,
                                      int standing = FairPool<std::string, struct lws*>::kNewcomer);
    // The connection of `wsi` stops being open: it leaves the connection pool, and its socket may
    // give way to newcomers.
    void ConnectionLeaving(struct lws* wsi, const std::string& address);
    // The connection of `wsi` leaves the connection pool, nothing else (the server is stopping).
    void ForgetConnection(struct lws* wsi);
    void SetEvictable(struct lws* wsi, bool evictable);
    // What the connection of `wsi` has proven: among addresses holding as many connections, the
    // lowest standing gives way first.
    void SetStanding(struct lws* wsi, int standing);
    // The line of a connection (`victim`, address:port) closed to make room for `newcomer`.
    void LogEviction(const std::string& victim, const std::string& newcomer);

private:
    struct Socket {
        uint64_t serial;  // its entry in the socket pool
        std::chrono::steady_clock::time_point accepted;
        bool connected = false;  // has become an open connection
        std::string address;     // the peer, as read at acceptance
        uint16_t port = 0;
    };
    // Sockets by peer address; an entry is evictable unless it is an open connection.
    using SocketPool = FairPool<std::string, uint64_t>;

    // The line of a socket refused for the budget (throttled).
    void _LogBudgetRefusal(const std::string& address, StrangerBudget::Verdict verdict);
    void _SocketGone(struct lws* wsi);
    void _KillSocket(struct lws* wsi);
    // Closes the sockets that have not become connections within the handshake timeout.
    void _CloseLateHandshakes();
    void _StartHandshakeTimer();

    std::shared_ptr<uv::Loop> _loop;
    const AdmissionLimits _limits;
    CloseSocket _closeSocket;
    std::shared_ptr<StrangerBudget> _budget;
    bool _started = false;

    size_t _socketLimit;
    SocketPool _socketPool;
    std::unordered_map<struct lws*, Socket> _sockets;  // accepted and not yet freed by the library
    std::unordered_map<uint64_t, struct lws*> _socketsBySerial;
    std::unordered_set<struct lws*> _dying;  // closed here, not yet freed by the library
    uint64_t _lastSocketSerial = 0;
    // The socket admitted last, until the library has made its wsi (or failed to).
    int _pendingFd = -1;
    uint64_t _pendingSerial = 0;
    std::string _pendingAddress;
    uint16_t _pendingPort = 0;
    // Sockets in their order of acceptance, with their serial: those not connected at their
    // deadline are closed.
    std::deque<std::pair<struct lws*, uint64_t>> _handshakes;
    std::shared_ptr<uv::Timer> _handshakeTimer;
    // Open connections by peer address; pages mark theirs evictable or not.
    FairPool<std::string, struct lws*> _connectionPool;
    bool _atConnectionLimit = false;
    std::unordered_set<std::string> _addressesAtLimit;  // at maxConnectionsPerAddress
    bool _atSocketLimit = false;

    // Lines of events a flood repeats: at most one of each kind every 10 s, with how many there were.
    static constexpr std::chrono::seconds kRepeatedLinePeriod{10};
    LogThrottle _socketLimitReached{kRepeatedLinePeriod};  // the times the socket bound was reached
    LogThrottle _socketsRefused{kRepeatedLinePeriod};      // closed at once at the socket bound
    LogThrottle _socketsEvicted{kRepeatedLinePeriod};      // closed to make room for another address
    LogThrottle _handshakesLate{kRepeatedLinePeriod};      // not a connection by their deadline
    LogThrottle _connectionsEvicted{kRepeatedLinePeriod};
    LogThrottle _connectionLimitReached{kRepeatedLinePeriod};  // the times the connection bound was reached
    LogThrottle _addressLimitReached{kRepeatedLinePeriod};     // the times an address reached its own bound
    LogThrottle _budgetRefused{kRepeatedLinePeriod};           // sockets refused for the budget
    uint64_t _refusedTooFast = 0;  // of those held back since the last such line: for their address's rate
    uint64_t _refusedBusy = 0;     // and for the budget in all
};

}  // namespace qel::base::websocket
