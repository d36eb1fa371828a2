// Slows down the guessing of the administrator password. A few failed log-ins of a connection, and
// of a peer address over all its connections, are checked at once; after that every further log-in
// waits a delay that doubles with each failure (up to a ceiling) before it is checked and answered.
// The wait runs on a timer of the loop: the loop goes on serving every other page meanwhile, and a
// log-in that waits costs no hashing. A connection may leave a few log-ins waiting; one that piles
// up more (a script pipelining guesses) is closed. A successful log-in clears the failures of its
// connection and of its peer address. Every failure counts toward a line naming its address, written
// at once and then at most once every 10 s (counting the others).
//
// Over all addresses together: a client with many addresses (IPv6 gives a device on the network as
// many as it likes) gets the free failures of each. Once log-ins have failed often enough within a
// minute across the daemon, every log-in, whatever its address, waits its turn:
// - one check a turn, and a turn comes `turnInterval` after the previous check has ended, so the
//   hashing takes at most hashing / (hashing + turnInterval) of the loop however many log-ins wait;
// - a log-in that has waited `maxTurnWait` without getting a turn is answered as refused without
//   being checked (no hashing), and counts as a failure of its connection and address;
// - the turn goes to the best ranked log-in waiting: first one from a known address (one from which
//   the right password was given lately, the latest `knownAddresses` of them), then one from an
//   address with no failure on record (a first log-in from a new address), then the one whose
//   address has failed least; among equals, the one that came first.
// The peer book keeps the failures of up to `maxPeers` addresses, so that guessers from thousands of
// addresses keep theirs on record and rank behind a first log-in.
//
// What holds while log-ins take turns, however many others guess from however many addresses:
// - a log-in from a known address is checked at the next turn, at most `turnInterval` after the
//   check in progress (later only behind another log-in of a known address);
// - a first log-in from an address with no failure on record goes ahead of every log-in from an
//   address with failures: it waits only for known addresses and for the first log-ins of other
//   addresses without failures that came before it, one turn each, and is checked within
//   `maxTurnWait` plus one check as long as fewer than `maxTurnWait` / (turnInterval + hashing) of
//   those are ahead of it (guessers' addresses spend that rank with their first failure, checked or
//   refused unchecked);
// - the hashing in all is bounded as above.
//
// The page of a log-in that waits its turn is told so through its connection's standing: kept
// (kStandingWaiting, or kStandingProven from a known address) ahead of pages that have proven
// nothing when the server makes room; a page whose log-in failed has the lowest standing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/isystem_time.h"
#include "base/log_throttle.h"
#include "base/uv/loop.h"
#include "base/uv/timer.h"
#include "supervisor/ws/ws_raw_message.h"

namespace qel::supervisor::ws {

// How failed log-ins slow down the next ones.
struct LoginThrottlePolicy {
    // Failures answered without delay, per connection and per peer address.
    unsigned freeFailures = 5;
    // The wait after the first failure beyond those; doubled with each further one.
    std::chrono::milliseconds firstDelay{500};
    std::chrono::milliseconds maxDelay{8000};
    // Log-ins of one connection that may wait at once; one more closes the connection.
    size_t maxWaiting = 8;
    // A peer address without a failure for this long starts afresh; at most this many are kept
    // (when full, those forgotten go, then the quarter heard of longest ago).
    std::chrono::seconds forgetAfter{900};
    size_t maxPeers = 8192;
    // Failures over all addresses within the window that leave log-ins unpaced; from this many on,
    // log-ins take turns, one every `turnInterval` after the previous check; one that gets no turn
    // within `maxTurnWait` is answered as refused unchecked.
    unsigned pacedAfterFailures = 30;
    std::chrono::milliseconds failureWindow = std::chrono::minutes{1};
    std::chrono::milliseconds turnInterval{500};
    std::chrono::milliseconds maxTurnWait{8000};
    // Addresses from which the right password was given, the latest first: their log-ins go ahead
    // of the others' in the turns.
    size_t knownAddresses = 16;
};

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    using Policy = LoginThrottlePolicy;

    // Checks one log-in and answers it; true when it was accepted.
    using Check = std::function<bool(const WsRawMessage& logIn)>;
    // Answers a log-in as refused without checking it (it got no turn in time).
    using Refuse = std::function<void(const WsRawMessage& logIn)>;

    // Without a clock the steady clock is used; tests give a fake one. Without `refuse` a log-in
    // that gets no turn in time is dropped unanswered.
    LoginThrottle(std::shared_ptr<base::uv::Loop> loop, Check check, Policy policy = Policy(),
                  std::shared_ptr<const base::ISystemTime> clock = nullptr, Refuse refuse = nullptr);
    ~LoginThrottle();
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    // A log-in frame of `raw.client`: checked now, or later from a timer.
    void Submit(const WsRawMessage& raw);
    // The connection has ended: its waiting log-ins are dropped.
    void Forget(const Socket& socket);

    // The wait before the log-in that follows `failures` failures.
    std::chrono::milliseconds DelayAfter(unsigned failures) const;

    // Whether log-ins take turns now (enough failures over all addresses within the window).
    bool Paced() const;

    // Whether the right password was given from `address` lately (one of the latest kept).
    bool Known(const std::string& address) const;
    // Addresses whose failures are on record; log-ins refused unchecked for want of a turn.
    size_t PeersKept() const { return _peers.size(); }
    uint64_t RefusedUnchecked() const { return _refusedUnchecked; }

private:
    struct Failures {
        unsigned count = 0;
        Clock::time_point notBefore{};
        Clock::time_point last{};
    };
    struct Connection {
        Failures failures;
        std::deque<WsRawMessage> waiting;
        std::shared_ptr<base::uv::Timer> timer;
        bool taking = false;  // its first waiting log-in waits for its turn
    };
    struct Turn {
        uint64_t connection;
        Clock::time_point since;
    };

    Clock::time_point _Due(const Socket& socket, const Connection& connection) const;
    // Moves the first waiting log-in of the connection on: to its timer, to the turns, or checked.
    void _Advance(const Socket& socket);
    bool _MustTakeTurn(Clock::time_point now) const;
    // Refuses the log-ins that have waited too long for a turn, checks the one whose turn it is, if
    // any, and waits for the next turn.
    void _ServeTurns();
    void _RefuseLate(Clock::time_point now);
    // The turn that goes now, or the end when none may go yet.
    std::deque<Turn>::iterator _NextTurn(Clock::time_point now);
    // The order of the turns, lowest first: whether the address of the connection's first waiting
    // log-in is not a known one, then its failures (none ranks ahead of any).
    std::pair<bool, unsigned> _Rank(uint64_t connection) const;
    // The standing of a page whose log-in waits for its turn.
    void _MarkWaiting(const Socket& socket) const;
    void _Remember(const std::string& address);
    void _ArmTurns();
    void _CheckNow(const WsRawMessage& raw);
    void _Arm(const Socket& socket, Connection& connection, Clock::time_point due);
    void _Record(const Socket& socket, Connection* connection, bool accepted, bool checked = true);
    void _Prune(Clock::time_point now);
    Failures& _Peer(const std::string& address, Clock::time_point now);
    Clock::time_point _Now() const;

    std::shared_ptr<base::uv::Loop> _loop;
    Check _check;
    Refuse _refuse;
    Policy _policy;
    std::shared_ptr<const base::ISystemTime> _clock;
    std::unordered_map<uint64_t, Connection> _connections;  // by connection id
    std::unordered_map<std::string, Failures> _peers;
    // The latest failures over all addresses, at most `pacedAfterFailures` of them.
    std::deque<Clock::time_point> _recentFailures;
    bool _pacedLogged = false;
    // Connections whose first waiting log-in waits for its turn, in the order they came.
    std::deque<Turn> _turns;
    std::shared_ptr<base::uv::Timer> _turnTimer;
    Clock::time_point _nextTurn{};
    // The known addresses, the latest first; at most `knownAddresses`.
    std::deque<std::string> _known;
    base::LogThrottle _refusedLine{std::chrono::seconds{10}};
    base::LogThrottle _pipeliningLine{std::chrono::seconds{10}};
    uint64_t _refusedUnchecked = 0;
};

}  // namespace qel::supervisor::ws
