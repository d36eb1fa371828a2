// The WebSocket server of the daemons: libwebsockets running on our libuv loop as a foreign loop.
//
// Plain WebSocket only (no TLS, no HTTP content: plain requests get 404, no extension: per-message
// deflate is not offered). Clients ask for no sub-protocol (or for "qel-websocket"); the library
// refuses a handshake that asks only for others. Text frames must be valid UTF-8.
// Everything runs on the loop thread; no operation may be called from another thread.
//
// Life cycle: construct, set the handlers, Listen, let the loop run; Stop (from inside the loop, for
// example in a signal handler, or before running it) ends every connection and starts closing the
// library's loop handles, which the loop completes as it goes on running, so that the loop can end.
// Destroy the server outside the loop's callbacks, once the loop has returned (or after
// Loop::CloseAll). When the loop was stopped right after Stop, the destructor runs a few loop
// iterations itself to complete the library's closes. Destroying the server ends its remaining
// connections without running their disconnection handlers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log_throttle.h"
#include "base/stranger_budget.h"
#include "base/uv/after_io.h"
#include "base/uv/loop.h"
#include "base/uv/timer.h"
#include "base/websocket/admission.h"
#include "base/websocket/auto_ping.h"
#include "base/websocket/connection.h"
#include "base/websocket/freed_memory.h"
#include "base/websocket/iserver.h"
#include "base/websocket/lws_glue.h"
#include "base/websocket/message_reader.h"
#include "base/websocket/send_queue.h"

struct lws;

namespace qel::base::websocket {

using base::StrangerBudget;

struct ServerOptions {
    // Largest message accepted (all fragments together); a larger one closes the connection (1009),
    // as soon as a frame header announces it. A connection may be given a lower limit of its own
    // (IConnection::SetMessageLimit).
    size_t maxMessageSize = 16 * 1024 * 1024;
    // Largest amount of received data held for all connections together: the parts of messages
    // still being received, counted as their bytes arrive (what a frame header announces is not
    // held ahead). When a message would take the total past it, the peer address holding the most
    // gives way: its oldest unfinished message's connection is closed (1009, logged with what the
    // address holds), until the message fits. When the message's own address would then hold the
    // most, its connection is closed instead. So many peers of one address, each sending an
    // unfinished large message, cannot pin the memory nor keep another address's messages out.
    size_t maxBufferedBytes = 64 * 1024 * 1024;
    // How long a message may take once its first bytes have arrived: `messageGrace`, and one second
    // more for each `slowestLinkBytesPerSecond` bytes of it received. A message whose bytes do not
    // keep that pace closes its connection (1008, logged). A peer holding an unfinished message (or
    // frame) open by trickling a few bytes is closed after the grace, whatever its frame announced.
    std::chrono::milliseconds messageGrace{10000};
    size_t slowestLinkBytesPerSecond = 16 * 1024;
    // Largest amount of outgoing data waiting for one connection (a single larger frame is sent
    // when nothing waits before it). A connection whose peer does not read keeps growing it; past
    // this bound the queue is dropped and the connection closed with 1008 (its disconnection
    // handler runs from the loop shortly after, not inside the Send).
    size_t maxQueuedBytes = 4 * 1024 * 1024;
    // Largest amount of outgoing data waiting for all connections together. A frame that would take
    // the total past it closes the connection with the most waiting (1008, as above) until it fits;
    // when that is the connection being sent to, the frame is dropped with it, unless nothing waits
    // before it (a single frame goes out alone). With 64 connections that each wait for less than
    // a 64th of it, nobody is closed.
    size_t maxQueuedBytesTotal = 16 * 1024 * 1024;
    // How long a connection closed by Close may take to send its close frame before it is dropped.
    std::chrono::seconds closeGrace{5};
    // Asked about every handshake that carries an Origin header (a browser's), given that header
    // and the Host header; false refuses the connection before it opens (logged). When not set,
    // every origin is let in. See IsSameHostOrigin (base/websocket/origin.h).
    std::function<bool(std::string_view origin, std::string_view host)> acceptOrigin;
    // Admission: every pool below is shared fairly among peer addresses (an IPv4 address reached
    // through an IPv6 socket counts as that IPv4 address; an IPv6 address counts on its own, whole).
    // When a pool is full, the address holding the most in it gives way: its oldest entry that may
    // be evicted is closed to make room for the newcomer. A newcomer from the address that holds the
    // most already (or when nothing may be evicted) is refused. So an address holding fewer than the
    // largest holder always gets in.
    //
    // Most WebSocket connections served at once. When all are taken, a newcomer takes the place of
    // an evictable connection (IConnection::SetEvictable) of the address holding the most: among
    // addresses holding as many, the one that has proven least (IConnection::SetStanding), then the
    // oldest; it is closed with 1013 and kEvictedReason; a refused newcomer is closed with 1013 (try
    // again later) right after its handshake, without reaching the connection handler.
    size_t maxConnections = 64;
    // Most of them from one peer address, whatever the room (a ceiling; one more is closed with 1013
    // the same way). 0: no such bound.
    size_t maxConnectionsPerAddress = 0;
    // Most sockets held at once, handshakes in progress and connections being closed included (at
    // most half the open-file limit). When all are taken the server goes on accepting: a newcomer
    // takes the place of the oldest socket of the address holding the most that is not an open
    // WebSocket connection (a handshake in progress, a connection being closed), which is closed at
    // once; a refused newcomer is closed at once. While a quarter of this many sockets closed so are
    // still held by the library (it lets them go a pass of the loop later), only an address that
    // holds nothing may take another's place, and at half of it nobody: the descriptors stay below
    // the open-file limit. Counted in log lines, at most one every 10 s.
    size_t maxSockets = 256;
    // How long an accepted socket may take to become a WebSocket connection (its handshake, or a
    // plain request and its 404); past it the socket is closed.
    std::chrono::milliseconds handshakeTimeout{5000};
    // What strangers may make the daemon do (base::StrangerBudget), shared with the daemon's other
    // ports: every accepted socket takes a unit of it, with its peer's address, before anything else
    // is done for it (before the library makes anything of it, reads its request or counts it among
    // the sockets above); a socket refused is closed at once, with a reset, and counted in a line
    // at most every 10 s. Sockets accepted in all, refused ones included, take the budget's accepts
    // too: when none is left the server stops reading its listening socket until one is due, so
    // that accepting and closing costs the loop at most the budget's accept rate whatever the rate
    // of connections (those that come meanwhile wait in the kernel's backlog, or are dropped there
    // when it is full). Null: no such budget.
    std::shared_ptr<StrangerBudget> budget;
    // A connection open this long that answered every ping meanwhile is raised to
    // IConnection::kStandingProven, and its address is proven in the budget; 0: never (the server's
    // user sets standings itself). Judged at the pings' ticks (StartAutoPing): without pings nothing
    // is raised. A connection from an address the budget holds proven starts proven when this is
    // set.
    std::chrono::milliseconds provenAfter{0};
};

// Close reason of a connection closed to make room for a peer address that holds fewer (code 1013).
inline constexpr const char* kEvictedReason = "room made for another peer";

// The conductor: it takes the library's events (lws_glue) and hands each to its part: admission of
// sockets and connections (admission), reading (message_reader), writing (send_queue) and pings
// (auto_ping); it keeps the connections and runs the users' handlers as they open and end.
class Server : public IServer, private LibraryEvents {
public:
    explicit Server(std::shared_ptr<uv::Loop> loop, ServerOptions options = ServerOptions());
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    using IServer::Listen;

    void OnConnection(ConnectionHandler handler) override;
    void OnMessage(MessageHandler handler) override;
    void OnDisconnection(DisconnectionHandler handler) override;
    void StartAutoPing(std::chrono::milliseconds interval) override;
    bool Listen(uint16_t port, const std::string& host) override;
    uint16_t Port() const override;
    std::vector<std::shared_ptr<IConnection>> Connections() const override;
    void Stop() override;

private:
    friend class Connection;

    enum class Phase { Idle, Listening, Stopped };

    // LibraryEvents
    bool OnSocketAdmission(int fd) override;
    void OnSocketAccepted(struct lws* wsi) override;
    void OnSocketFreed(struct lws* wsi) override;
    void OnOriginRefused(struct lws* wsi, std::string_view origin, std::string_view host) override;
    int OnEvent(struct lws* wsi, LibraryEvent event, const void* in, size_t len) override;

    void _OnEstablished(struct lws* wsi);
    void _OnReceive(Connection& connection, const void* in, size_t len);
    int _OnWritable(Connection& connection);
    void _OnPeerClose(Connection& connection, const void* in, size_t len);
    void _OnClosed(struct lws* wsi);

    void _Queue(Connection& connection, std::string_view payload, Opcode opcode);
    // Makes room for `size` more bytes within maxQueuedBytesTotal by dropping the connections that
    // have more waiting than `connection` would have; false when `connection` itself has been
    // dropped for it.
    bool _RoomToQueue(Connection& connection, size_t size);
    // Closes the connection being established with `code` right after its handshake.
    void _Refuse(struct lws* wsi, uint16_t code, const std::string& reason);
    // Closes the connection that gives way to a newcomer from `newcomer`.
    void _Evict(struct lws* wsi, const std::string& newcomer);
    // The connection stops being open: it leaves the connection pool, and its socket may give way.
    void _Leaving(Connection& connection);
    void _SetEvictable(Connection& connection, bool evictable);
    void _SetStanding(Connection& connection, int standing);
    // The connection has been open for provenAfter, answering every ping.
    void _Proven(const std::shared_ptr<Connection>& connection);
    void _Close(const std::shared_ptr<Connection>& connection, uint16_t code, std::string_view reason);
    void _Terminate(const std::shared_ptr<Connection>& connection);
    // Stops sending to a peer that does not read: the queue is dropped, a close frame with `code`
    // goes out if the peer reads again, and the disconnection handler runs with `code` from the loop.
    void _Drop(Connection& connection, uint16_t code, std::string_view reason);
    void _Disconnected(const std::shared_ptr<Connection>& connection, uint16_t code, std::string_view reason);

    // Makes room in the receive budget for `wanted` more bytes of `address`: the address holding the
    // most gives way, when it holds more than `address` would. False when nothing may give way.
    bool _MakeRoom(const std::string& address, size_t wanted);
    void _PauseReceiving(Connection& connection, std::chrono::milliseconds duration);
    // Takes in again what the connections whose pause has ended send; the timer is kept due at the
    // end of the next pause (or stopped).
    void _ResumeReceiving();
    // Keeps the deadline timer due at the earliest deadline of an unfinished message (or stopped).
    void _WatchMessages();
    // Closes the connections whose unfinished message has not kept pace with the slowest link.
    void _CloseLateMessages();

    std::vector<std::shared_ptr<Connection>> _Snapshot() const;

    std::shared_ptr<uv::Loop> _loop;
    ServerOptions _options;
    ConnectionHandler _onConnection;
    MessageHandler _onMessage;
    DisconnectionHandler _onDisconnection;

    Phase _phase = Phase::Idle;
    LibraryContext _library;
    Admission _admission;
    FreedMemory _freed;
    ReceiveBudget _receiveBudget;  // received data held for incomplete messages
    SendTotal _sendTotal;          // outgoing data waiting for all connections
    AutoPing _autoPing;
    // Fires at the earliest deadline of an unfinished message; stopped while there is none.
    std::shared_ptr<uv::Timer> _messageTimer;
    uv::AfterIo _lateVerdict;  // the deadline judged once the loop has read its sockets again
    // Fires at the end of the earliest pause of a connection's receiving; stopped while there is none.
    std::shared_ptr<uv::Timer> _resumeTimer;

    std::unordered_map<struct lws*, std::shared_ptr<Connection>> _connections;

    // Lines of what a peer may do at will: at most one of each kind every 10 s, with how many.
    RefusedMessageLines _refusedMessages;
    LogThrottle _notReading{std::chrono::seconds{10}};     // connections closed as they do not read
    LogThrottle _givingWay{std::chrono::seconds{10}};      // closed for the room of unfinished messages
    LogThrottle _tooSlow{std::chrono::seconds{10}};        // closed as their message is too slow
    LogThrottle _originRefused{std::chrono::seconds{10}};  // handshakes refused for their Origin

    // The connection the library is calling back about, and whether it is to be dropped on return.
    struct lws* _serviced = nullptr;
    bool _dropServiced = false;
};

}  // namespace qel::base::websocket
