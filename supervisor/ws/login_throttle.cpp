#include "supervisor/ws/login_throttle.h"

#include <easylogging++.h>

#include <algorithm>
#include <utility>

#include "base/websocket/iconnection.h"

namespace qel::supervisor::ws {

namespace {

std::chrono::milliseconds _Until(LoginThrottle::Clock::time_point due, LoginThrottle::Clock::time_point now) {
    if (due <= now) {
        return std::chrono::milliseconds{0};
    }
    // Rounded up: a timer that fires a little early would only have to be armed again.
    return std::chrono::ceil<std::chrono::milliseconds>(due - now);
}

}  // namespace

LoginThrottle::LoginThrottle(std::shared_ptr<base::uv::Loop> loop, Check check, Policy policy,
                             std::shared_ptr<const base::ISystemTime> clock)
    : _loop(std::move(loop)), _check(std::move(check)), _policy(policy), _clock(std::move(clock)) {}

LoginThrottle::~LoginThrottle() {
    for (auto& [id, connection] : _connections) {
        if (connection.timer) {
            connection.timer->Close();
        }
    }
    if (_turnTimer) {
        _turnTimer->Close();
    }
}

LoginThrottle::Clock::time_point LoginThrottle::_Now() const {
    return _clock ? _clock->Now() : Clock::now();
}

std::chrono::milliseconds LoginThrottle::DelayAfter(unsigned failures) const {
    if (failures < _policy.freeFailures) {
        return std::chrono::milliseconds{0};
    }
    std::chrono::milliseconds delay = _policy.firstDelay;
    for (unsigned i = _policy.freeFailures; i < failures && delay < _policy.maxDelay; ++i) {
        delay *= 2;
    }
    return std::min(delay, _policy.maxDelay);
}

LoginThrottle::Failures& LoginThrottle::_Peer(const std::string& address, Clock::time_point now) {
    auto found = _peers.find(address);
    if (found != _peers.end()) {
        if (found->second.count > 0 && now - found->second.last > _policy.forgetAfter) {
            found->second = Failures();
        }
        return found->second;
    }
    if (_peers.size() >= _policy.maxPeers) {
        // Make room: the addresses not heard of for the longest time go first.
        for (auto it = _peers.begin(); it != _peers.end();) {
            it = now - it->second.last > _policy.forgetAfter ? _peers.erase(it) : std::next(it);
        }
        if (_peers.size() >= _policy.maxPeers) {
            _peers.erase(std::min_element(_peers.begin(), _peers.end(), [](const auto& a, const auto& b) {
                return a.second.last < b.second.last;
            }));
        }
    }
    return _peers[address];
}

LoginThrottle::Clock::time_point LoginThrottle::_Due(const Socket& socket, const Connection& connection) const {
    Clock::time_point due = connection.failures.notBefore;
    const auto peer = _peers.find(socket->RemoteAddress());
    if (peer != _peers.end()) {
        due = std::max(due, peer->second.notBefore);
    }
    return due;
}

bool LoginThrottle::Paced() const {
    if (_policy.pacedAfterFailures == 0) {
        return true;
    }
    return _recentFailures.size() >= _policy.pacedAfterFailures &&
           _Now() - _recentFailures.front() < _policy.failureWindow;
}

void LoginThrottle::Submit(const WsRawMessage& raw) {
    if (!raw.client || !raw.client->IsOpen()) {
        return;
    }
    Connection& connection = _connections[raw.client->Id()];
    if (!connection.waiting.empty()) {
        if (connection.waiting.size() >= _policy.maxWaiting) {
            LOG(WARNING) << "Client " << raw.client->RemoteAddress() << ":" << raw.client->RemotePort()
                         << " keeps sending log-ins while " << connection.waiting.size()
                         << " wait; closing the connection";
            const Socket socket = raw.client;
            Forget(socket);
            socket->Close(base::websocket::close_code::kPolicy, "too many log-in attempts");
            return;
        }
        connection.waiting.push_back(raw);
        return;
    }
    connection.waiting.push_back(raw);
    _Advance(raw.client);
}

void LoginThrottle::_Arm(const Socket& socket, Connection& connection, Clock::time_point due) {
    if (!connection.timer) {
        connection.timer = _loop->Resource<base::uv::Timer>();
        if (!connection.timer) {
            // Without a timer nothing could answer them: the waiting log-ins are dropped unanswered.
            LOG(ERROR) << "No timer for delayed log-ins; dropping the connection's waiting log-ins";
            connection.waiting.clear();
            return;
        }
        const uint64_t id = socket->Id();
        connection.timer->OnTimer([this, id] {
            const auto found = _connections.find(id);
            if (found != _connections.end() && !found->second.waiting.empty()) {
                const Socket waiting = found->second.waiting.front().client;
                _Advance(waiting);
            }
        });
    }
    connection.timer->Start(_Until(due, _Now()));
}

bool LoginThrottle::_MustTakeTurn(Clock::time_point now) const {
    // Turns are kept in order even when the failures have calmed down meanwhile.
    return !_turns.empty() || (now < _nextTurn && Paced());
}

void LoginThrottle::_Advance(const Socket& socket) {
    auto found = _connections.find(socket->Id());
    if (found == _connections.end() || found->second.waiting.empty() || found->second.taking) {
        return;
    }
    const Clock::time_point now = _Now();
    const Clock::time_point due = _Due(socket, found->second);
    if (due > now) {
        _Arm(socket, found->second, due);
        return;
    }
    if (_MustTakeTurn(now)) {
        found->second.taking = true;
        _turns.push_back({socket->Id(), now});
        _ArmTurns();
        return;
    }
    const WsRawMessage raw = std::move(found->second.waiting.front());
    found->second.waiting.pop_front();
    _CheckNow(raw);
    // The next one in a later turn of the loop, after the frames of other pages.
    found = _connections.find(socket->Id());
    if (found != _connections.end() && !found->second.waiting.empty()) {
        _Arm(socket, found->second, _Due(socket, found->second));
    }
}

bool LoginThrottle::_Known(const std::string& address) const {
    return std::find(_known.begin(), _known.end(), address) != _known.end();
}

void LoginThrottle::_Remember(const std::string& address) {
    const auto found = std::find(_known.begin(), _known.end(), address);
    if (found != _known.end()) {
        _known.erase(found);
    }
    _known.push_front(address);
    while (_known.size() > _policy.knownAddresses) {
        _known.pop_back();
    }
}

std::pair<bool, unsigned> LoginThrottle::_Rank(uint64_t connection) const {
    const auto found = _connections.find(connection);
    if (found == _connections.end() || found->second.waiting.empty()) {
        return {false, 0};  // nothing left to check: dropped first
    }
    const std::string& address = found->second.waiting.front().client->RemoteAddress();
    const auto peer = _peers.find(address);
    return {!_Known(address), peer == _peers.end() ? 0 : peer->second.count};
}

std::deque<LoginThrottle::Turn>::iterator LoginThrottle::_NextTurn(Clock::time_point now) {
    // A turn comes every interval, and whenever a log-in has waited the longest delay.
    const bool intervalTurn = now >= _nextTurn;
    if (!intervalTurn && now - _turns.front().since < _policy.maxDelay) {
        return _turns.end();
    }
    // The turn goes to the best ranked of the log-ins that may go: all of them at an interval's
    // turn; else those that have waited the longest delay, and those of known addresses. Known
    // addresses first: a fresh address has failed as often as the administrator's (never), and
    // without them a returning administrator would wait behind every guess from a new address.
    // Then the address that has failed least: when the hashing cannot keep up with the log-ins
    // past the longest delay, a first log-in is not checked after all the guesses of failing ones.
    // Then the one that came first.
    auto next = _turns.end();
    std::pair<bool, unsigned> best;
    for (auto it = _turns.begin(); it != _turns.end(); ++it) {
        const std::pair<bool, unsigned> rank = _Rank(it->connection);
        const bool known = !rank.first;
        if (!intervalTurn && !known && now - it->since < _policy.maxDelay) {
            continue;
        }
        if (next == _turns.end() || rank < best) {
            next = it;
            best = rank;
        }
    }
    return next;
}

void LoginThrottle::_ServeTurns() {
    while (!_turns.empty()) {
        const Clock::time_point now = _Now();
        const auto next = _NextTurn(now);
        if (next == _turns.end()) {
            break;
        }
        const Turn turn = *next;
        _turns.erase(next);
        const auto found = _connections.find(turn.connection);
        if (found == _connections.end() || found->second.waiting.empty()) {
            continue;
        }
        found->second.taking = false;
        const Socket socket = found->second.waiting.front().client;
        const Clock::time_point due = _Due(socket, found->second);
        if (due > now) {
            // Another connection of the same address failed meanwhile: its own delay first.
            _Arm(socket, found->second, due);
            continue;
        }
        const WsRawMessage raw = std::move(found->second.waiting.front());
        found->second.waiting.pop_front();
        _CheckNow(raw);
        // Its next log-in waits for its own delay, then at the back of the turns.
        _Advance(socket);
        // One check a pass of the loop: the frames that came during the hashing (a log-in from a
        // known address among them) are read before the next turn is chosen.
        break;
    }
    _ArmTurns();
}

void LoginThrottle::_ArmTurns() {
    if (_turns.empty()) {
        if (_turnTimer) {
            _turnTimer->Stop();
        }
        return;
    }
    if (!_turnTimer) {
        _turnTimer = _loop->Resource<base::uv::Timer>();
        if (!_turnTimer) {
            LOG(ERROR) << "No timer for log-ins taking turns; dropping the log-ins waiting for their turn";
            for (const Turn& turn : _turns) {
                const auto found = _connections.find(turn.connection);
                if (found != _connections.end()) {
                    found->second.waiting.clear();
                    found->second.taking = false;
                }
            }
            _turns.clear();
            return;
        }
        _turnTimer->OnTimer([this] { _ServeTurns(); });
    }
    const Clock::time_point due = std::min(_nextTurn, _turns.front().since + _policy.maxDelay);
    // At least a millisecond: armed for now from its own callback, the timer would run again
    // before the loop reads what came meanwhile.
    _turnTimer->Start(std::max(_Until(due, _Now()), std::chrono::milliseconds{1}));
}

void LoginThrottle::_CheckNow(const WsRawMessage& raw) {
    const bool accepted = _check(raw);
    // Measured after the check: the interval comes on top of the hashing.
    _nextTurn = _Now() + _policy.turnInterval;
    // The check answered the page, which may have ended the connection (and its record) meanwhile.
    const auto found = _connections.find(raw.client->Id());
    _Record(raw.client, found != _connections.end() ? &found->second : nullptr, accepted);
}

void LoginThrottle::_Record(const Socket& socket, Connection* connection, bool accepted) {
    const Clock::time_point now = _Now();
    Failures& peer = _Peer(socket->RemoteAddress(), now);
    Failures gone;
    Failures& own = connection != nullptr ? connection->failures : gone;
    if (accepted) {
        own = Failures();
        peer = Failures();
        peer.last = now;
        _Remember(socket->RemoteAddress());
        return;
    }
    for (Failures* failures : {&own, &peer}) {
        ++failures->count;
        failures->last = now;
        failures->notBefore = now + DelayAfter(failures->count);
    }
    const std::chrono::milliseconds wait = _Until(std::max(own.notBefore, peer.notBefore), now);
    if (wait.count() > 0) {
        LOG(WARNING) << "Log-in refused for " << socket->RemoteAddress() << ":" << socket->RemotePort() << " ("
                     << peer.count << " failures from the address); its next log-in is checked in "
                     << wait.count() << " ms";
    }
    _recentFailures.push_back(now);
    while (_recentFailures.size() > _policy.pacedAfterFailures) {
        _recentFailures.pop_front();
    }
    const bool paced = Paced();
    if (paced && !_pacedLogged) {
        LOG(WARNING) << "Log-ins failed " << _recentFailures.size() << " times within "
                     << std::chrono::duration_cast<std::chrono::seconds>(_policy.failureWindow).count()
                     << " s over all addresses; log-ins now take turns, one every "
                     << _policy.turnInterval.count() << " ms";
    }
    _pacedLogged = paced;
}

void LoginThrottle::Forget(const Socket& socket) {
    const auto found = _connections.find(socket->Id());
    if (found == _connections.end()) {
        return;
    }
    if (found->second.timer) {
        found->second.timer->Close();
    }
    if (found->second.taking) {
        _turns.erase(std::remove_if(_turns.begin(), _turns.end(),
                                    [&socket](const Turn& turn) { return turn.connection == socket->Id(); }),
                     _turns.end());
    }
    _connections.erase(found);
}

}  // namespace qel::supervisor::ws
