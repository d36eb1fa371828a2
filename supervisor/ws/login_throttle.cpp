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

LoginThrottle::LoginThrottle(std::shared_ptr<base::uv::Loop> loop, Check check, Policy policy)
    : _loop(std::move(loop)), _check(std::move(check)), _policy(policy) {}

LoginThrottle::~LoginThrottle() {
    for (auto& [id, connection] : _connections) {
        if (connection.timer) {
            connection.timer->Close();
        }
    }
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
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = _Due(raw.client, connection);
    if (due <= now) {
        _CheckNow(raw);
        return;
    }
    connection.waiting.push_back(raw);
    _Arm(raw.client, connection, due);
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
                _RunDue(waiting);
            }
        });
    }
    connection.timer->Start(_Until(due, Clock::now()));
}

void LoginThrottle::_RunDue(const Socket& socket) {
    auto found = _connections.find(socket->Id());
    if (found == _connections.end() || found->second.waiting.empty()) {
        return;
    }
    const Clock::time_point due = _Due(socket, found->second);
    if (due > Clock::now()) {
        // Another connection of the same address took the turn meanwhile.
        _Arm(socket, found->second, due);
        return;
    }
    const WsRawMessage raw = std::move(found->second.waiting.front());
    found->second.waiting.pop_front();
    _CheckNow(raw);
    found = _connections.find(socket->Id());
    if (found != _connections.end() && !found->second.waiting.empty()) {
        _Arm(socket, found->second, _Due(socket, found->second));
    }
}

void LoginThrottle::_CheckNow(const WsRawMessage& raw) {
    const bool accepted = _check(raw);
    // The check answered the page, which may have ended the connection (and its record) meanwhile.
    const auto found = _connections.find(raw.client->Id());
    _Record(raw.client, found != _connections.end() ? &found->second : nullptr, accepted);
}

void LoginThrottle::_Record(const Socket& socket, Connection* connection, bool accepted) {
    const Clock::time_point now = Clock::now();
    Failures& peer = _Peer(socket->RemoteAddress(), now);
    Failures gone;
    Failures& own = connection != nullptr ? connection->failures : gone;
    if (accepted) {
        own = Failures();
        peer = Failures();
        peer.last = now;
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
}

void LoginThrottle::Forget(const Socket& socket) {
    const auto found = _connections.find(socket->Id());
    if (found == _connections.end()) {
        return;
    }
    if (found->second.timer) {
        found->second.timer->Close();
    }
    _connections.erase(found);
}

}  // namespace qel::supervisor::ws
