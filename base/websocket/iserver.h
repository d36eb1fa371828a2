// A WebSocket server on the event loop, as the daemons use it: handlers for connection, message and
// disconnection, listening on a port, automatic pings, stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/websocket/iconnection.h"

namespace qel::base::websocket {

using ConnectionHandler = std::function<void(const std::shared_ptr<IConnection>& connection)>;
// A whole message (all its fragments joined); the view is valid during the call only.
using MessageHandler =
    std::function<void(const std::shared_ptr<IConnection>& connection, std::string_view payload, Opcode opcode)>;
// Runs exactly once per connection that the connection handler has seen. `code` is the code of the
// peer's close frame, the code given to Close, 1006 when the connection ended without a close frame,
// or 1001 when the server stopped.
using DisconnectionHandler =
    std::function<void(const std::shared_ptr<IConnection>& connection, uint16_t code, std::string_view reason)>;

class IServer {
public:
    virtual ~IServer() = default;

    virtual void OnConnection(ConnectionHandler handler) = 0;
    virtual void OnMessage(MessageHandler handler) = 0;
    virtual void OnDisconnection(DisconnectionHandler handler) = 0;

    // Every `interval`, a connection that has received nothing since the previous tick is dropped
    // without a close frame (its disconnection handler runs); every other connection is sent a ping.
    // Can be called before or after Listen; a zero interval stops the pings.
    virtual void StartAutoPing(std::chrono::milliseconds interval) = 0;

    // Starts listening on `port` (0: a free port, see Port) on every interface, or only on `host`
    // (a numeric address or an interface name). False, with an error logged, when the port cannot
    // be opened, when the server already listens, or after Stop. A server that failed to listen
    // stays stopped.
    virtual bool Listen(uint16_t port, const std::string& host) = 0;
    bool Listen(uint16_t port) { return Listen(port, std::string()); }
    // The port listened on; 0 when not listening.
    virtual uint16_t Port() const = 0;

    // The open connections, in the order they connected.
    virtual std::vector<std::shared_ptr<IConnection>> Connections() const = 0;

    // Stops listening and pinging and ends every connection (its disconnection handler runs with
    // 1001 before Stop returns). The library's loop handles are closed as the loop goes on running,
    // so the loop can end. Final: the server does not listen again.
    virtual void Stop() = 0;
};

}  // namespace qel::base::websocket
