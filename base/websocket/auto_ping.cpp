#include "base/websocket/auto_ping.h"

#include <easylogging++.h>

#include <cstring>
#include <utility>
#include <vector>

#include "base/websocket/connection.h"
#include "base/websocket/lws_glue.h"

namespace qel::base::websocket {

namespace {

constexpr unsigned char kPingPayload[] = {'q', 'e', 'l'};

}  // namespace

AutoPing::AutoPing(std::shared_ptr<uv::Loop> loop, Connections connections, Drop drop)
    : _loop(std::move(loop)),
      _connections(std::move(connections)),
      _drop(std::move(drop)),
      _verdict(_loop, [this] { _Verdict(); }) {}

AutoPing::~AutoPing() {
    Stop();
}

void AutoPing::SetInterval(std::chrono::milliseconds interval) {
    _interval = interval.count() > 0 ? interval : std::chrono::milliseconds{0};
}

void AutoPing::SetProving(std::chrono::milliseconds after, Proven proven) {
    _provenAfter = after.count() > 0 ? after : std::chrono::milliseconds{0};
    _proven = std::move(proven);
}

void AutoPing::Start() {
    if (_interval.count() <= 0) {
        Stop();
        return;
    }
    if (!_timer) {
        _timer = _loop->Resource<uv::Timer>();
        if (!_timer) {
            LOG(ERROR) << "WebSocket server cannot start its pings";
            return;
        }
        _timer->OnTimer([this] { _Tick(); });
    }
    _timer->Start(_interval, _interval);
}

void AutoPing::Stop() {
    if (_timer) {
        _timer->Close();
        _timer.reset();
    }
    _verdict.Stop();
}

int AutoPing::WritePing(struct lws* wsi, PingState& state) {
    state.due = false;
    // Not empty: this build of the library does not report a pong without payload, and a peer
    // answers with the ping's payload.
    std::vector<unsigned char> ping(library::kHeaderRoom + sizeof(kPingPayload));
    std::memcpy(ping.data() + library::kHeaderRoom, kPingPayload, sizeof(kPingPayload));
    if (library::Write(wsi, ping.data() + library::kHeaderRoom, sizeof(kPingPayload), library::WriteKind::Ping) < 0) {
        return -1;
    }
    state.sent = std::chrono::steady_clock::now();
    return 0;
}

// A connection counts as silent only for time in which the loop was served. A tick comes late when
// the loop was held (a long callback of the daemon's), and what the peer sent meanwhile is still
// unread then: the tick finds it silent but leaves the verdict until the loop has read its sockets
// again. A ping that went out late (the loop was held between tick and write) gets its full answer
// time before it is judged.
void AutoPing::_Tick() {
    const auto now = std::chrono::steady_clock::now();
    bool silent = false;
    std::vector<std::shared_ptr<Connection>> proven;
    for (auto& connection : _connections()) {
        if (!connection->IsOpen() || connection->_wsi == nullptr) {
            continue;
        }
        PingState& ping = connection->_ping;
        if (ping.heard) {
            ping.heard = false;
            ping.due = true;
            library::AskWritable(connection->_wsi);
            if (_provenAfter.count() > 0 && _proven && now - ping.opened >= _provenAfter) {
                proven.push_back(connection);
            }
        } else if (!ping.due && now - ping.sent >= _interval / 2) {
            ping.silent = true;
            silent = true;
        }
    }
    for (auto& connection : proven) {
        if (connection->IsOpen()) {
            _proven(connection);
        }
    }
    if (!silent) {
        return;
    }
    _verdict.Start();
}

void AutoPing::_Verdict() {
    for (auto& connection : _connections()) {
        PingState& ping = connection->_ping;
        if (!ping.silent) {
            continue;
        }
        ping.silent = false;
        if (!connection->IsOpen() || connection->_wsi == nullptr) {
            continue;
        }
        if (!ping.heard) {
            if (const size_t times = _silentDropped.Add()) {
                LOG(INFO) << "WebSocket client " << connection->RemoteAddress() << ":" << connection->RemotePort()
                          << " silent since the previous ping; dropping it; " << times
                          << " dropped so since the last such line";
            }
            _drop(connection);
            continue;
        }
        ping.heard = false;
        ping.due = true;
        library::AskWritable(connection->_wsi);
    }
}

}  // namespace qel::base::websocket
