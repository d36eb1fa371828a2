// Keeps a flood on the public gRPC API's connections from taking the daemon's memory.
//
// gRPC 1.51 reads all a connection sends as fast as it can parse it, and what the reads bring
// (every stream opened, every header field received) is freed only once reading pauses; the work
// of its other connections waits meanwhile. A peer that sends faster than the server parses
// (streams opened and reset at once, a header block that never ends) thus makes it hold all of
// it: some 14 KB for each reset stream, some 70 bytes for each one-byte header field. gRPC offers
// no bound for either, so the guard looks at the API's connections as the kernel sees them
// (kCheckPeriod, on the loop) and shuts down the socket of a connection that brings more than an
// app of this API ever sends, or whose received bytes the server has not read for kBacklogTime.
// gRPC then ends that connection as if its peer had closed it and frees what it held. The peer
// may connect again: it is measured afresh, and looked at more often for a while.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qel::core::api {

// One established TCP connection to a local port, as the kernel reports it.
struct TcpConnection {
    uint64_t inode = 0;     // the socket's inode, which identifies it
    std::string peer;       // "ipv4:address:port" or "ipv6:[address]:port", as gRPC writes a peer
    uint64_t received = 0;  // bytes received over the connection's life
    uint32_t unread = 0;    // bytes received that the server has not read yet
};

// The system's side: the connections of a local port, and shutting one down.
class ITcpConnections {
public:
    virtual ~ITcpConnections() = default;
    // The established connections whose local port is `port`; nullopt when they cannot be read.
    virtual std::optional<std::vector<TcpConnection>> List(uint16_t port) = 0;
    // Shuts down both ways this process's socket with this inode; false when it has none.
    virtual bool ShutDown(uint64_t inode) = 0;
};

// Linux: the connections from the kernel's socket diagnostics (netlink), the socket from this
// process's descriptors. Null when the diagnostics cannot be opened.
std::shared_ptr<ITcpConnections> MakeSystemTcpConnections();

class ConnectionGuard {
public:
    // What one connection may bring: kBurst at once (an app's first calls on a new connection are
    // a few hundred bytes each; the largest request, a subscription, lists a few bytes a channel),
    // and kInflowPerSecond over a second (an app makes at most ten small calls a second).
    static constexpr uint64_t kBurst = 16 * 1024;
    static constexpr uint64_t kInflowPerSecond = 32 * 1024;
    // Received bytes the server leaves unread at this level or above for kBacklogTime end the connection.
    static constexpr uint32_t kUnreadLimit = 64 * 1024;
    static constexpr std::chrono::milliseconds kBacklogTime{1000};
    // How often the guard looks: every kCheckPeriod, and every kAlertCheckPeriod for kAlertTime
    // after it shut a connection down, so that a flooder that connects again is cut off sooner.
    static constexpr std::chrono::milliseconds kCheckPeriod{100};
    static constexpr std::chrono::milliseconds kAlertCheckPeriod{20};
    static constexpr std::chrono::seconds kAlertTime{10};
    // At most one line a second reports connections closed.
    static constexpr std::chrono::seconds kLogInterval{1};

    ConnectionGuard(uint16_t port, std::shared_ptr<ITcpConnections> connections);

    // One look at the port's connections; shuts down those over a bound and returns their peers.
    std::vector<std::string> Check(std::chrono::steady_clock::time_point now);
    // The period until the next look.
    std::chrono::milliseconds NextCheckIn(std::chrono::steady_clock::time_point now) const;
    size_t WatchedCount() const { return _watched.size(); }

private:
    void _Report(std::chrono::steady_clock::time_point now, const std::string& peer, uint64_t amount,
                 const char* reason);
    void _ReportUnlogged(std::chrono::steady_clock::time_point now);

    struct Watch {
        std::chrono::steady_clock::time_point windowStart;
        uint64_t receivedBefore = 0;  // at the start of the current second
        std::optional<std::chrono::steady_clock::time_point> backlogSince;
    };

    uint16_t _port;
    std::shared_ptr<ITcpConnections> _connections;
    std::unordered_map<uint64_t, Watch> _watched;
    std::optional<std::chrono::steady_clock::time_point> _lastCut;
    std::optional<std::chrono::steady_clock::time_point> _lastLine;
    size_t _unlogged = 0;  // connections closed since the last line
    bool _listingFailed = false;  // logged once, and again when listing works again
    std::string _lastUnloggedPeer;
};

}  // namespace qel::core::api
