// A client connection of the libwebsockets-based Server. The Server does all the work; this object
// holds the connection's state (its state of life, and its parts in reading, writing and pinging)
// and forwards the calls of the server's users to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/websocket/auto_ping.h"
#include "base/websocket/iconnection.h"
#include "base/websocket/message_reader.h"
#include "base/websocket/send_queue.h"

struct lws;

namespace qel::base::websocket {

class Server;

class Connection : public IConnection, public std::enable_shared_from_this<Connection> {
public:
    Connection(Server* server, struct lws* wsi, uint64_t id, std::string address, uint16_t port,
               size_t messageLimit, RefusedMessageLines& refusedLines);

    using IConnection::Close;
    using IConnection::Send;

    uint64_t Id() const override { return _id; }
    const std::string& RemoteAddress() const override { return _address; }
    uint16_t RemotePort() const override { return _port; }
    bool IsOpen() const override { return _state == State::Open; }

    void Send(std::string_view payload, Opcode opcode) override;
    void Close(uint16_t code, std::string_view reason) override;
    void Terminate() override;
    void SetMessageLimit(size_t bytes) override;
    void SetEvictable(bool evictable) override;
    void SetStanding(int standing) override;
    void PauseReceiving(std::chrono::milliseconds duration) override;

    void SetUserData(std::shared_ptr<void> data) override { _userData = std::move(data); }
    std::shared_ptr<void> UserData() const override { return _userData; }

private:
    friend class Server;
    friend class AutoPing;

    enum class State {
        Open,      // frames flow
        Closing,   // disconnection handled; the close frame is still to be sent
        Dropping,  // to be dropped by the library soon (after its close frame when a drop code is
                   // set); the disconnection handler runs then
        Ended,     // disconnection handled; nothing more happens
    };

    Server* _server;  // null once the server has let the connection go
    struct lws* _wsi;  // null once the library has closed the connection
    const uint64_t _id;
    const std::string _address;
    const uint16_t _port;
    State _state = State::Open;

    MessageReader _reader;
    SendQueue _queue;
    PingState _ping;
    uint16_t _dropCode = 0;  // close code of a drop that sends a close frame first (0: none)

    uint16_t _closeCode = close_code::kNormal;
    std::string _closeReason;
    bool _closeStarted = false;

    bool _peerClosed = false;
    uint16_t _peerCode = 0;
    std::string _peerReason;

    bool _evictable = true;  // may be closed to make room for a peer address that holds fewer
    int _standing = kStandingNewcomer;  // what it has proven (see IConnection::SetStanding)

    // Until when nothing more is taken in of what the peer sends (none: receiving).
    std::optional<std::chrono::steady_clock::time_point> _pausedUntil;

    std::shared_ptr<void> _userData;
};

}  // namespace qel::base::websocket
