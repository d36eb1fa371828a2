// Pings: every interval, a connection that has received nothing since the previous tick is dropped;
// every other connection is sent a ping, which a live peer answers. A connection that has been open
// for a given time, answering every ping meanwhile, is reported proven at each tick from then on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/log_throttle.h"
#include "base/uv/after_io.h"
#include "base/uv/loop.h"
#include "base/uv/timer.h"

struct lws;

namespace qel::base::websocket {

class Connection;

// A connection's part in the pings.
struct PingState {
    bool due = false;     // a ping is to be written
    bool heard = true;    // something arrived since the previous tick (the connection counts)
    bool silent = false;  // found silent at a tick; judged once the loop has read the sockets again
    std::chrono::steady_clock::time_point sent;  // when the last ping was written
    std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
};

class AutoPing {
public:
    // The server's connections, in the order they connected.
    using Connections = std::function<std::vector<std::shared_ptr<Connection>>()>;
    // Drops a silent connection without a close frame.
    using Drop = std::function<void(const std::shared_ptr<Connection>&)>;
    // A connection that has proven itself (see SetProving).
    using Proven = std::function<void(const std::shared_ptr<Connection>&)>;

    AutoPing(std::shared_ptr<uv::Loop> loop, Connections connections, Drop drop);
    ~AutoPing();
    AutoPing(const AutoPing&) = delete;
    AutoPing& operator=(const AutoPing&) = delete;

    // Zero: no pings.
    void SetInterval(std::chrono::milliseconds interval);
    std::chrono::milliseconds Interval() const { return _interval; }
    // At each tick, a connection open for `after` or more that has been heard since the previous
    // tick (and so has answered every ping: one that does not is dropped) is handed to `proven`.
    // Zero: none is.
    void SetProving(std::chrono::milliseconds after, Proven proven);
    // Ticks every interval from now (none with a zero interval).
    void Start();
    void Stop();

    // Writes the ping due on `wsi`; negative when the write failed.
    static int WritePing(struct lws* wsi, PingState& state);

private:
    void _Tick();
    void _Verdict();

    std::shared_ptr<uv::Loop> _loop;
    Connections _connections;
    Drop _drop;
    std::chrono::milliseconds _interval{0};
    std::chrono::milliseconds _provenAfter{0};
    Proven _proven;
    std::shared_ptr<uv::Timer> _timer;
    // Judges the connections found silent at a tick once the loop has read its sockets again.
    uv::AfterIo _verdict;
    LogThrottle _silentDropped{std::chrono::seconds{10}};
};

}  // namespace qel::base::websocket
