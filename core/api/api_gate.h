// The gate in front of a gRPC end point: every byte a client sends passes an HTTP/2 frame check
// (Http2FrameCheck) before gRPC reads it.
//
// The gate listens on the end point's port itself. Each admitted client gets a socket pair at once:
// one end goes to gRPC (grpc::AddInsecureChannelFromFd, or whatever `HandOver` does), the gate keeps
// the other and copies between the client and it on a thread of its own. What the client sends is
// checked and passed on in chunks of kChunk bytes at most, and nothing more is read from the
// client while gRPC has not taken the last chunk, so a flood never piles up in the daemon; what
// gRPC sends goes back unchanged, followed the same way. A client that breaks the check gets a
// GOAWAY (ENHANCE_YOUR_CALM) when gRPC's output to it is at a frame boundary, and is closed; gRPC
// sees its end closed and frees what the connection held. At most one log line a second names such
// a connection, with a count of the others.
//
// Connections are a FairPool: kept under a bound in all and from one address; when full, the
// address holding the most gives way with its oldest connection. What a reconnect would renew is
// kept per address (PeerLedger): the rate of new connections, and the new-stream tokens a
// connection used up; an address's open connections take their new streams from one bucket of the
// address too, so that forty connections side by side open no more a second than one. What the clients' unfinished requests make gRPC hold (Http2FrameCheck::Held)
// is bounded over all connections: past Limits::held, the address holding the most gives way with
// its connection holding the most, until the rest fits; an app that holds little never does while
// another holds more. One address's unfinished requests are bounded too (Limits::unfinishedPerAddress):
// past it, that address's connection holding the most is ended.
//
// gRPC names a connection handed over this way "fd:<descriptor>"; PeerOf gives back the client's
// own address and port, as gRPC would have written them ("ipv4:10.0.0.1:40000").
//
// What strangers may make the daemon do in all (base::StrangerBudget, shared with its other ports):
// every connection accepted takes a unit of it with its client's address before anything else
// (before the ledger, the pool and the socket pair); one refused is closed at once. A connection
// whose client has proven itself (its client key was accepted, it holds a notification stream:
// Prove, from the server's threads) stands above those that have proven nothing yet in the pool,
// and its address is proven in the budget; a new connection from an address the budget holds
// proven starts so. Before each accept the gate takes one of the budget's accepts (refused
// connections count too): when none is left it takes its listeners out of its epoll set until
// one is due, so that the kernel's backlog holds (or drops) what comes meanwhile instead of the
// gate accepting and closing ever faster.
//
// The thread waits in epoll without a timeout while no header block is open: an idle gate makes no
// system call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fair_pool.h"
#include "base/log_throttle.h"
#include "base/stranger_budget.h"
#include "core/api/http2_frame_check.h"
#include "core/api/peer_ledger.h"

namespace qel::core::api {

class ApiGate {
public:
    // The most bytes taken from one side at a time, and the most kept for a side that has not taken them.
    static constexpr size_t kChunk = 8 * 1024;
    static constexpr std::chrono::seconds kLogInterval{1};
    // Standings of connections in the pool (the levels of the page ports' connections): among
    // addresses holding as many, one that has proven nothing gives way before a proven one.
    static constexpr int kStandingNewcomer = base::FairPool<std::string, uint64_t>::kNewcomer;
    static constexpr int kStandingProven = base::FairPool<std::string, uint64_t>::kProven;
    // Proofs waiting for the gate's thread, at most (more are dropped: each is a call served).
    static constexpr size_t kProofsWaiting = 1024;

    struct Limits {
        size_t connections = 128;
        size_t perAddress = 112;  // 0: no ceiling of its own
        // What the clients' unfinished requests may make the server hold, all connections together.
        size_t held = 8 * 1024 * 1024;
        // Unfinished requests of one address, all its connections together: gRPC hands a call to
        // its method's records as soon as its headers come, and an address must not take them all
        // (16 a method and 112 shared) with calls whose requests never end.
        size_t unfinishedPerAddress = 32;
    };
    // Gives gRPC its end of a new connection's socket pair (the callee owns `fd` from then on).
    using HandOver = std::function<void(int fd)>;

    // `serverName` begins the log lines ("gRPC API server").
    ApiGate(std::string serverName, Limits limits, HandOver handOver);
    ~ApiGate();
    ApiGate(const ApiGate&) = delete;
    ApiGate& operator=(const ApiGate&) = delete;

    // Listens on every address `host` resolves to (numeric or a name such as "localhost") at `port`
    // (0: the system chooses, Port() gives it); false when it can listen on none.
    bool Listen(const std::string& host, uint16_t port);
    uint16_t Port() const { return _port; }
    // Starts the gate's thread, named `threadName` (15 characters at most) for the system's tools.
    void Start(const std::string& threadName = "api-gate");
    // The budget every accepted connection takes a unit of (none: the gate's own bounds only).
    // Set before Start.
    void SetBudget(std::shared_ptr<base::StrangerBudget> budget) { _budget = std::move(budget); }
    // From any thread: the client behind `peer` (as PeerOf gives it) has proven itself. Its
    // connection gets the proven standing and its address is proven in the budget, on the gate's
    // thread, before it accepts anything after this call.
    void Prove(const std::string& peer);
    // From any thread: new connections are closed at once from now on (the server is stopping).
    void StopAccepting() { _accepting = false; }
    // Ends the thread and closes every connection and listener.
    void Stop();

    // The client behind a peer name gRPC gives ("fd:12"); other names come back unchanged.
    static std::string PeerOf(const std::string& grpcPeer);
    // The address alone of a peer as PeerOf gives it ("10.0.0.1" of "ipv4:10.0.0.1:40000", "fe80::1"
    // of "ipv6:%5Bfe80::1%5D:40000"); a peer of another form is its own address.
    static std::string AddressOf(const std::string& peer);

    // Connections held now, and those closed by the gate since it started (for tests).
    size_t ConnectionCount() const { return _connectionCount.load(); }
    size_t EndedCount() const { return _endedCount.load(); }
    // What the clients' unfinished requests make the server hold now (for tests).
    size_t Held() const { return _heldNow.load(); }
    // Connections held now with the proven standing (for tests).
    size_t ProvenCount() const { return _provenCount.load(); }

private:
    struct Pending {
        std::vector<uint8_t> bytes;
        size_t offset = 0;
        bool Empty() const { return offset >= bytes.size(); }
    };
    struct Connection {
        uint64_t id = 0;
        int client = -1;
        int server = -1;  // the gate's end of the socket pair
        std::string peer;
        std::string address;
        Http2FrameCheck check;
        Pending toServer;
        Pending toClient;
        uint32_t clientEvents = 0;
        uint32_t serverEvents = 0;
        size_t held = 0;        // check.Held() as last counted in the gate's total
        size_t unfinished = 0;  // check.UnfinishedRequests() as last counted for its address
        bool proven = false;
        Connection(std::chrono::steady_clock::time_point now, uint32_t newStreamTokens,
                   std::shared_ptr<Http2FrameCheck::Bucket> addressStreams)
            : check(now, newStreamTokens, std::move(addressStreams)) {}
    };

    void _Run();
    void _Accept(int listener);
    // No accept left in the budget: the listeners leave the epoll set until one is due.
    void _PauseListeners();
    void _ResumeListeners();  // once that time has come
    // Makes the connection's socket pair and gives gRPC its end; false when it cannot.
    bool _HandOverToServer(Connection& c);
    void _ClientReadable(Connection& c);
    // Passes on one chunk from gRPC; false when nothing more came or the connection closed.
    bool _ServerReadable(Connection& c);
    // Writes what waits for one side; false when that side has failed.
    static bool _Flush(int fd, Pending& pending);
    // Writes `data` to `fd`, keeping what the socket does not take in `pending`; false on failure.
    static bool _Write(int fd, Pending& pending, const uint8_t* data, size_t size);
    void _UpdateEvents(Connection& c);
    // Counts what the connection's unfinished requests hold now, the bytes just read from its
    // client included before they are passed on; past the bound, the address holding the most
    // gives way. Whether `c` is still open (it may be the one that gave way).
    bool _Weigh(Connection& c);
    // Ends a connection that broke the check or the pool's rule: GOAWAY where possible, then closed.
    void _End(Connection& c, const std::string& reason);
    void _Close(uint64_t id);
    void _Report(const std::string& peer, const std::string& reason);
    int _WaitTimeout();
    void _CheckDeadlines();
    // Applies the proofs given since the last time (gate's thread).
    void _TakeProofs();

    std::string _serverName;
    Limits _limits;
    HandOver _handOver;
    std::vector<int> _listeners;
    std::optional<std::chrono::steady_clock::time_point> _listenersBackAt;  // set while the listeners are paused
    uint16_t _port = 0;
    int _epoll = -1;
    int _wake = -1;
    int _spare = -1;  // kept open to make room for refusing a client when descriptors run out
    std::thread _thread;
    std::atomic<bool> _stopping{false};
    std::atomic<bool> _accepting{true};

    std::unordered_map<uint64_t, std::unique_ptr<Connection>> _connections;
    std::unordered_map<int, uint64_t> _byFd;
    base::FairPool<std::string, uint64_t> _pool;
    PeerLedger _ledger;
    // The new-stream bucket of each address with an open connection, shared by its connections
    // (what a closed one used up is the ledger's); gone with the address's last connection.
    std::unordered_map<std::string, std::weak_ptr<Http2FrameCheck::Bucket>> _streamsByAddress;
    size_t _held = 0;
    std::unordered_map<std::string, size_t> _unfinishedByAddress;
    std::atomic<size_t> _heldNow{0};
    uint64_t _nextId = 1;
    std::vector<uint8_t> _buffer;
    std::atomic<size_t> _connectionCount{0};
    std::atomic<size_t> _endedCount{0};
    std::atomic<size_t> _provenCount{0};

    std::shared_ptr<base::StrangerBudget> _budget;
    // Proofs given on other threads, for the gate's thread; _wake is written under the same lock.
    std::mutex _proofsMutex;
    std::vector<std::string> _proofs;
    std::atomic<bool> _proofsWaiting{false};

    base::LogThrottle _lines{kLogInterval};
    std::string _lastUnlogged;  // the last connection closed without a line of its own
};

}  // namespace qel::core::api
