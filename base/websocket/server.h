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
#include <unordered_set>
#include <vector>

#include "base/uv/idle.h"
#include "base/uv/loop.h"
#include "base/uv/timer.h"
#include "base/websocket/connection.h"
#include "base/websocket/iserver.h"

struct lws;
struct lws_context;
struct lws_vhost;

namespace qel::base::websocket {

struct ServerOptions {
    // Largest message accepted (all fragments together); a larger one closes the connection (1009),
    // as soon as a frame header announces it. A connection may be given a lower limit of its own
    // (IConnection::SetMessageLimit).
    size_t maxMessageSize = 16 * 1024 * 1024;
    // Largest amount of received data held for all connections together: the parts of messages
    // still being received. A connection whose message would take the total past it is closed
    // (1009), so that many peers each sending an unfinished large message cannot pin the memory.
    size_t maxBufferedBytes = 64 * 1024 * 1024;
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
    // Most WebSocket connections served at once; one more is closed with 1013 (try again later)
    // right after its handshake, without reaching the connection handler.
    size_t maxConnections = 64;
    // Most of them from one peer address (an IPv4 address reached through an IPv6 socket counts as
    // that IPv4 address); one more is closed with 1013 the same way. 0: no such bound.
    size_t maxConnectionsPerAddress = 0;
    // Most sockets held at once, handshakes in progress included (at most half the open-file
    // limit). At the bound the server stops accepting until one of them closes, logged once.
    size_t maxSockets = 256;
};

class Server : public IServer {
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
    struct Access;  // the library's callback, which needs the library's types

    enum class Phase { Idle, Listening, Stopped };

    int _Service(struct lws* wsi, int reason, const void* in, size_t len);
    void _OnEstablished(struct lws* wsi);
    void _OnReceive(Connection& connection, const void* in, size_t len);
    int _OnWritable(Connection& connection);
    // Writes the frame at the head of the queue, with those behind it that fit in one write.
    int _WriteQueued(Connection& connection);
    void _OnPeerClose(Connection& connection, const void* in, size_t len);
    void _OnClosed(struct lws* wsi);

    void _Queue(Connection& connection, std::string_view payload, Opcode opcode);
    // Makes room for `size` more bytes within maxQueuedBytesTotal by dropping the connections that
    // have more waiting than `connection` would have; false when `connection` itself has been
    // dropped for it.
    bool _RoomToQueue(Connection& connection, size_t size);
    // Closes the connection being established with `code` right after its handshake.
    void _Refuse(struct lws* wsi, uint16_t code, const std::string& reason);
    size_t _ConnectionsFrom(const std::string& address) const;
    void _Close(const std::shared_ptr<Connection>& connection, uint16_t code, std::string_view reason);
    void _Terminate(const std::shared_ptr<Connection>& connection);
    // Stops sending to a peer that does not read: the queue is dropped, a close frame with `code`
    // goes out if the peer reads again, and the disconnection handler runs with `code` from the loop.
    void _Drop(Connection& connection, uint16_t code, std::string_view reason);
    void _ClearQueue(Connection& connection);
    void _Disconnected(const std::shared_ptr<Connection>& connection, uint16_t code, std::string_view reason);

    // The sockets accepted and still held (handshakes in progress included), and whether one more
    // may be accepted.
    bool _AdmitSocket();
    void _SocketAccepted(struct lws* wsi);
    void _SocketGone(struct lws* wsi);
    // Received data held for incomplete messages, counted against maxBufferedBytes.
    // False, holding nothing, when the budget has no room for it.
    bool _HoldMessage(Connection& connection, const void* in, size_t len);
    void _ReleaseMessage(Connection& connection);
    // The heap memory a buffer holds.
    static size_t _Counted(const std::string& buffer);
    // Notes memory given back; returns it to the system once enough has gathered.
    void _Freed(size_t bytes);

    void _StartPingTimer();
    void _StopPingTimer();
    void _PingTick();
    void _PingVerdict();
    void _ReleaseContext();
    void _ReleaseContextNow();

    std::vector<std::shared_ptr<Connection>> _Snapshot() const;

    std::shared_ptr<uv::Loop> _loop;
    ServerOptions _options;
    ConnectionHandler _onConnection;
    MessageHandler _onMessage;
    DisconnectionHandler _onDisconnection;

    Phase _phase = Phase::Idle;
    struct lws_context* _context = nullptr;
    struct lws_vhost* _vhost = nullptr;
    bool _contextReleased = false;              // the first of the library's two destroy calls is done
    std::shared_ptr<uv::Timer> _releaseTimer;  // runs that first call outside the library's callbacks
    std::shared_ptr<uv::Timer> _reapTimer;     // makes the second call once the loop has closed its handles
    int _reapTicks = 0;

    std::chrono::milliseconds _pingInterval{0};
    std::shared_ptr<uv::Timer> _pingTimer;
    // Judges the connections found silent at a tick once the loop has read its sockets again.
    std::shared_ptr<uv::Idle> _pingVerdict;
    int _pingVerdictPasses = 0;

    size_t _socketLimit = 0;                      // maxSockets, bounded by the open-file limit
    std::unordered_set<struct lws*> _sockets;     // accepted and not yet freed by the library
    bool _atSocketLimit = false;                  // logged when reached, again when left
    bool _atConnectionLimit = false;
    std::unordered_set<std::string> _addressesAtLimit;  // logged when reached, again when left
    size_t _queuedTotal = 0;                      // outgoing data waiting for all connections
    size_t _bufferedBytes = 0;                    // capacity of every connection's incomplete message
    size_t _freedBytes = 0;                       // freed since memory was last given back

    std::unordered_map<struct lws*, std::shared_ptr<Connection>> _connections;

    // The connection the library is calling back about, and whether it is to be dropped on return.
    struct lws* _serviced = nullptr;
    bool _dropServiced = false;
    int _callbackDepth = 0;
};

}  // namespace qel::base::websocket
