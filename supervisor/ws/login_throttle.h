// Slows down the guessing of the administrator password. A few failed log-ins of a connection, and
// of a peer address over all its connections, are checked at once; after that every further log-in
// waits a delay that doubles with each failure (up to a ceiling) before it is checked and answered.
// The wait runs on a timer of the loop: the loop goes on serving every other page meanwhile, and a
// log-in that waits costs no hashing. A connection may leave a few log-ins waiting; one that piles
// up more (a script pipelining guesses) is closed. A successful log-in clears the failures of its
// connection and of its peer address.
//
// Over all addresses together: a client with many addresses (IPv6 gives a device on the network as
// many as it likes) gets the free failures of each. Once log-ins have failed often enough within a
// minute across the daemon, every log-in, whatever its address, also waits its turn: one turn every
// interval, and a log-in that has waited the ceiling of the delay goes at once. One log-in is
// checked per pass of the loop, so the frames that came during its hashing are read before the next
// is chosen. Of the log-ins that may go, one from a known address goes first: an address from which
// the right password was given since the daemon started (the latest `knownAddresses` of them). Then
// the one whose address has failed least, then the one that came first.
//
// What holds while log-ins take turns, however many others guess from however many addresses:
// - a log-in from a known address takes the next turn, ahead of every log-in from other addresses:
//   it is checked at most the interval after the check in progress, later only behind log-ins of
//   known addresses or for its own address's delay (once that address has failed beyond its free
//   failures);
// - a log-in from any other address, the administrator's first from a new one included, waits like
//   a guess: for a turn, at most the ceiling of the delay and the hashing of the log-ins checked
//   before it (those from known addresses, and those that waited the ceiling before it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/isystem_time.h"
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
    // A peer address without a failure for this long starts afresh; at most this many are kept.
    std::chrono::seconds forgetAfter{900};
    size_t maxPeers = 1024;
    // Failures over all addresses within the window that leave log-ins unpaced; from this many on,
    // log-ins take turns, one every `turnInterval` (each waiting at most `maxDelay` for its turn).
    unsigned pacedAfterFailures = 30;
    std::chrono::milliseconds failureWindow = std::chrono::minutes{1};
    std::chrono::milliseconds turnInterval{500};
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

    // Without a clock the steady clock is used; tests give a fake one.
    LoginThrottle(std::shared_ptr<base::uv::Loop> loop, Check check, Policy policy = Policy(),
                  std::shared_ptr<const base::ISystemTime> clock = nullptr);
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
    // Checks the log-in whose turn it is, if any, and waits for the next turn.
    void _ServeTurns();
    // The turn that goes now, or the end when none may go yet.
    std::deque<Turn>::iterator _NextTurn(Clock::time_point now);
    // The order of the turns that may go, lowest first: whether the address of the connection's
    // first waiting log-in is not a known one, then its failures.
    std::pair<bool, unsigned> _Rank(uint64_t connection) const;
    bool _Known(const std::string& address) const;
    void _Remember(const std::string& address);
    void _ArmTurns();
    void _CheckNow(const WsRawMessage& raw);
    void _Arm(const Socket& socket, Connection& connection, Clock::time_point due);
    void _Record(const Socket& socket, Connection* connection, bool accepted);
    Failures& _Peer(const std::string& address, Clock::time_point now);
    Clock::time_point _Now() const;

    std::shared_ptr<base::uv::Loop> _loop;
    Check _check;
    Policy _policy;
    std::shared_ptr<const base::ISystemTime> _clock;
    std::unordered_map<uint64_t, Connection> _connections;  // by connection id
    std::map<std::string, Failures> _peers;
    // The latest failures over all addresses, at most `pacedAfterFailures` of them.
    std::deque<Clock::time_point> _recentFailures;
    bool _pacedLogged = false;
    // Connections whose first waiting log-in waits for its turn, in the order they came.
    std::deque<Turn> _turns;
    std::shared_ptr<base::uv::Timer> _turnTimer;
    Clock::time_point _nextTurn{};
    // The known addresses, the latest first; at most `knownAddresses`.
    std::deque<std::string> _known;
};

}  // namespace qel::supervisor::ws
