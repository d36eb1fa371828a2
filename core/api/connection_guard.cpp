#include "core/api/connection_guard.h"

#include <easylogging++.h>

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <utility>

namespace qel::core::api {

ConnectionGuard::ConnectionGuard(uint16_t port, std::shared_ptr<ITcpConnections> connections)
    : _port(port), _connections(std::move(connections)) {}

std::vector<std::string> ConnectionGuard::Check(std::chrono::steady_clock::time_point now) {
    std::vector<std::string> cut;
    if (!_connections) {
        return cut;
    }
    _ReportUnlogged(now);
    auto listed = _connections->List(_port);
    if (!listed) {
        if (!_listingFailed) {
            _listingFailed = true;
            LOG(WARNING) << "gRPC API server: cannot read its connections from the kernel; no connection is "
                            "measured until it can";
        }
        return cut;  // the watches stay as they are until the next look
    }
    if (_listingFailed) {
        _listingFailed = false;
        LOG(INFO) << "gRPC API server: reads its connections again";
    }
    std::unordered_set<uint64_t> present;
    for (const auto& connection : *listed) {
        present.insert(connection.inode);
        auto [entry, isNew] = _watched.try_emplace(connection.inode);
        Watch& watch = entry->second;
        if (isNew) {
            // A connection is seen within a period of its opening: all it brought counts.
            watch.windowStart = now;
            watch.receivedBefore = 0;
        } else if (now - watch.windowStart >= std::chrono::seconds{1}) {
            watch.windowStart = now;
            watch.receivedBefore = connection.received;
        }
        const uint64_t inflow = connection.received - std::min(connection.received, watch.receivedBefore);
        // The second's allowance so far, counting the period before the connection was first seen.
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - watch.windowStart) + kCheckPeriod;
        const uint64_t allowed =
            std::max<uint64_t>(kBurst, kInflowPerSecond * static_cast<uint64_t>(elapsed.count()) / 1000);
        if (connection.unread >= kUnreadLimit) {
            if (!watch.backlogSince) {
                watch.backlogSince = now;
            }
        } else {
            watch.backlogSince.reset();
        }
        const char* reason = nullptr;
        if (inflow > allowed) {
            reason = "bytes in one second";
        } else if (watch.backlogSince && now - *watch.backlogSince >= kBacklogTime) {
            reason = "bytes left unread for a second";
        }
        if (reason == nullptr) {
            continue;
        }
        const uint64_t amount = inflow > allowed ? inflow : connection.unread;
        if (_connections->ShutDown(connection.inode)) {
            _Report(now, connection.peer, amount, reason);
            cut.push_back(connection.peer);
            _lastCut = now;
        }
        _watched.erase(connection.inode);
        present.erase(connection.inode);
    }
    for (auto entry = _watched.begin(); entry != _watched.end();) {
        entry = present.count(entry->first) != 0 ? std::next(entry) : _watched.erase(entry);
    }
    return cut;
}

void ConnectionGuard::_Report(std::chrono::steady_clock::time_point now, const std::string& peer, uint64_t amount,
                              const char* reason) {
    // A flooder that connects again and again is cut off many times a second: one line a second,
    // and the count of the others in the next.
    if (_lastLine && now - *_lastLine < kLogInterval) {
        ++_unlogged;
        _lastUnloggedPeer = peer;
        return;
    }
    LOG(WARNING) << "gRPC API server: closing the connection of " << peer << " (" << amount << " " << reason << ")";
    _lastLine = now;
}

void ConnectionGuard::_ReportUnlogged(std::chrono::steady_clock::time_point now) {
    if (_unlogged > 0 && (!_lastLine || now - *_lastLine >= kLogInterval)) {
        LOG(WARNING) << "gRPC API server: closed " << _unlogged << " more connections over their bounds, the last of "
                     << _lastUnloggedPeer;
        _lastLine = now;
        _unlogged = 0;
    }
}

std::chrono::milliseconds ConnectionGuard::NextCheckIn(std::chrono::steady_clock::time_point now) const {
    return _lastCut && now - *_lastCut < kAlertTime ? kAlertCheckPeriod : kCheckPeriod;
}

}  // namespace qel::core::api
