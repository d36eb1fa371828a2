#include "supervisor/ws/login_throttle.h"

#include <easylogging++.h>

#include <algorithm>
#include <string>
#include <vector>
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
                             std::shared_ptr<const base::ISystemTime> clock, Refuse refuse)
    : _loop(std::move(loop)),
      _check(std::move(check)),
      _refuse(std::move(refuse)),
      _policy(policy),
      _clock(std::move(clock)) {}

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
    if (_peers.size() >= std::max<size_t>(_policy.maxPeers, 1)) {
        _Prune(now);
    }
    Failures& fresh = _peers[address];
    fresh.last = now;
    return fresh;
}

void LoginThrottle::_Prune(Clock::time_point now) {
    // The addresses forgotten anyway go first; then, when that is not a quarter of the book, the
    // quarter heard of longest ago. A full book is so pruned once every quarter of its size of new
    // addresses, a pass over it each time.
    for (auto it = _peers.begin(); it != _peers.end();) {
        it = now - it->second.last > _policy.forgetAfter ? _peers.erase(it) : std::next(it);
    }
    const size_t keep = _policy.maxPeers - std::max<size_t>(_policy.maxPeers / 4, 1);
    if (_peers.size() <= keep) {
        return;
    }
    std::vector<Clock::time_point> last;
    last.reserve(_peers.size());
    for (const auto& entry : _peers) {
        last.push_back(entry.second.last);
    }
    const size_t drop = _peers.size() - keep;
    std::nth_element(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(drop - 1), last.end());
    const Clock::time_point before = last[drop - 1];
    size_t dropped = 0;
    for (auto it = _peers.begin(); it != _peers.end() && dropped < drop;) {
        if (it->second.last <= before) {
            it = _peers.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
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
            if (const size_t lines = _pipeliningLine.Add(_Now())) {
                LOG(WARNING) << "Client " << raw.client->RemoteAddress() << ":" << raw.client->RemotePort()
                             << " keeps sending log-ins while " << connection.waiting.size()
                             << " wait; closing the connection (" << lines
                             << " connections closed so since the last such line)";
            }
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
        _MarkWaiting(socket);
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

bool LoginThrottle::Known(const std::string& address) const {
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
    return {!Known(address), peer == _peers.end() ? 0 : peer->second.count};
}

void LoginThrottle::_MarkWaiting(const Socket& socket) const {
    const std::string& address = socket->RemoteAddress();
    if (Known(address)) {
        socket->SetStanding(base::websocket::IConnection::kStandingProven);
        return;
    }
    const auto peer = _peers.find(address);
    const auto own = _connections.find(socket->Id());
    const bool failed = (peer != _peers.end() && peer->second.count > 0) ||
                        (own != _connections.end() && own->second.failures.count > 0);
    if (!failed) {
        socket->SetStanding(base::websocket::IConnection::kStandingWaiting);
    }
}

std::deque<LoginThrottle::Turn>::iterator LoginThrottle::_NextTurn(Clock::time_point now) {
    if (now < _nextTurn) {
        return _turns.end();
    }
    // Known addresses first: a fresh address has failed as often as the administrator's (never),
    // and without them a returning administrator would wait behind every guess from a new address.
    // Then the address that has failed least, so that a first log-in from a new address goes
    // ahead of the guesses of addresses that have failed. Then the one that came first.
    auto next = _turns.end();
    std::pair<bool, unsigned> best;
    for (auto it = _turns.begin(); it != _turns.end(); ++it) {
        const std::pair<bool, unsigned> rank = _Rank(it->connection);
        if (next == _turns.end() || rank < best) {
            next = it;
            best = rank;
        }
    }
    return next;
}

void LoginThrottle::_RefuseLate(Clock::time_point now) {
    // Taken out first: answering a page may end its connection, whose record then goes.
    std::vector<uint64_t> late;
    for (auto it = _turns.begin(); it != _turns.end();) {
        if (now - it->since >= _policy.maxTurnWait) {
            late.push_back(it->connection);
            it = _turns.erase(it);
        } else {
            ++it;
        }
    }
    for (const uint64_t id : late) {
        const auto found = _connections.find(id);
        if (found == _connections.end() || found->second.waiting.empty()) {
            continue;
        }
        found->second.taking = false;
        const WsRawMessage raw = std::move(found->second.waiting.front());
        found->second.waiting.pop_front();
        ++_refusedUnchecked;
        if (_refuse) {
            _refuse(raw);
        }
        const auto still = _connections.find(id);
        _Record(raw.client, still != _connections.end() ? &still->second : nullptr, false, false);
        if (still != _connections.end()) {
            _Advance(raw.client);
        }
    }
}

void LoginThrottle::_ServeTurns() {
    _RefuseLate(_Now());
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
        // One check a turn: the frames that came during the hashing (a log-in from a known address
        // among them) are read before the next turn is chosen.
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
    // The turns are kept in the order they came: the first is the one that waited longest.
    const Clock::time_point due = std::min(_nextTurn, _turns.front().since + _policy.maxTurnWait);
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

void LoginThrottle::_Record(const Socket& socket, Connection* connection, bool accepted, bool checked) {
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
    if (socket->IsOpen()) {
        socket->SetStanding(base::websocket::IConnection::kStandingFailed);
    }
    const std::chrono::milliseconds wait = _Until(std::max(own.notBefore, peer.notBefore), now);
    if (const size_t lines = _refusedLine.Add(now)) {
        LOG(WARNING) << "Log-in refused for " << socket->RemoteAddress() << ":" << socket->RemotePort() << " ("
                     << peer.count << " failures from the address"
                     << (checked ? "" : "; not checked: no turn in time") << "); its next log-in is checked "
                     << (wait.count() > 0 ? "in " + std::to_string(wait.count()) + " ms" : std::string("at once"))
                     << "; " << lines << " log-ins refused since the last such line";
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
