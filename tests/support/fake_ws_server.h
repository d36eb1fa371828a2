// A WebSocket transport for unit tests of the web server: the test opens and ends connections and
// reads the frames each connection was sent. Close and Terminate run the disconnection handler
// before they return, as the real transport does, unless the connection is told to defer it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/websocket/iserver.h"

namespace qel::test {

class FakeWsServer;

class FakeWsConnection : public base::websocket::IConnection,
                         public std::enable_shared_from_this<FakeWsConnection> {
public:
    FakeWsConnection(FakeWsServer& server, uint64_t id) : _server(&server), _id(id) {}

    uint64_t Id() const override { return _id; }
    const std::string& RemoteAddress() const override { return _address; }
    uint16_t RemotePort() const override { return static_cast<uint16_t>(40000 + _id); }
    bool IsOpen() const override { return _open; }

    void Send(std::string_view payload, base::websocket::Opcode opcode) override {
        if (_open && !_ending) {
            frames.emplace_back(payload);
            binary.push_back(opcode == base::websocket::Opcode::Binary);
        }
    }
    void Close(uint16_t code, std::string_view reason) override;
    void Terminate() override { Close(base::websocket::close_code::kAbnormal, {}); }
    void SetUserData(std::shared_ptr<void> data) override { _userData = std::move(data); }
    std::shared_ptr<void> UserData() const override { return _userData; }
    void SetMessageLimit(size_t bytes) override { messageLimit = bytes; }
    void SetEvictable(bool value) override { evictable = value; }
    void SetStanding(int value) override { standings.push_back(value); }
    void PauseReceiving(std::chrono::milliseconds duration) override { pauses.push_back(duration); }

    // The peer's address (127.0.0.1 unless set).
    void SetRemoteAddress(std::string address) { _address = std::move(address); }
    // Ends the connection from the peer's side: the disconnection handler runs with `code`.
    void PeerGone(uint16_t code = base::websocket::close_code::kAbnormal);
    // Runs the disconnection handler of a Close that was deferred.
    void FinishDeferredClose();

    std::vector<std::string> frames;
    std::vector<bool> binary;
    // Codes given to Close (or 1006 for Terminate), one entry per call that found the connection open.
    std::vector<uint16_t> closeCodes;
    // Calls of Close or Terminate, whatever the state.
    int closeCalls = 0;
    // The last message limit the server's user set (SIZE_MAX: none set).
    size_t messageLimit = SIZE_MAX;
    // What the server's user last said: whether the connection may give way to a newcomer.
    bool evictable = true;
    // Every standing the server's user set, in order.
    std::vector<int> standings;
    int Standing() const { return standings.empty() ? kStandingNewcomer : standings.back(); }
    // Every pause of receiving asked for, in order.
    std::vector<std::chrono::milliseconds> pauses;
    // When true, Close marks the connection as ending but leaves its disconnection handler for
    // FinishDeferredClose, as a transport that ends connections asynchronously would.
    bool deferClose = false;

private:
    void _Disconnected(uint16_t code);

    FakeWsServer* _server;
    uint64_t _id;
    std::string _address = "127.0.0.1";
    bool _open = true;
    bool _ending = false;
    bool _gone = false;
    uint16_t _pendingCode = 0;
    std::shared_ptr<void> _userData;
};

class FakeWsServer : public base::websocket::IServer {
public:
    void OnConnection(base::websocket::ConnectionHandler handler) override { _onConnection = std::move(handler); }
    void OnMessage(base::websocket::MessageHandler handler) override { _onMessage = std::move(handler); }
    void OnDisconnection(base::websocket::DisconnectionHandler handler) override {
        _onDisconnection = std::move(handler);
    }
    void StartAutoPing(std::chrono::milliseconds interval) override { autoPing = interval; }
    bool Listen(uint16_t port, const std::string& host) override {
        listenedPort = port;
        listenedHost = host;
        return listenResult;
    }
    uint16_t Port() const override { return listenResult ? listenedPort : 0; }
    std::vector<std::shared_ptr<base::websocket::IConnection>> Connections() const override {
        std::vector<std::shared_ptr<base::websocket::IConnection>> open;
        for (const auto& connection : _connections) {
            if (connection->IsOpen()) {
                open.push_back(connection);
            }
        }
        return open;
    }
    void Stop() override {}

    // A page connects (from `address`): the connection handler runs.
    std::shared_ptr<FakeWsConnection> Connect(const std::string& address = "127.0.0.1") {
        auto connection = std::make_shared<FakeWsConnection>(*this, ++_nextId);
        connection->SetRemoteAddress(address);
        _connections.push_back(connection);
        if (_onConnection) {
            _onConnection(connection);
        }
        return connection;
    }
    // A page sends a frame.
    void Receive(const std::shared_ptr<FakeWsConnection>& connection, std::string_view payload,
                 base::websocket::Opcode opcode = base::websocket::Opcode::Text) {
        if (_onMessage) {
            _onMessage(connection, payload, opcode);
        }
    }

    bool listenResult = true;
    uint16_t listenedPort = 0;
    std::string listenedHost;
    std::chrono::milliseconds autoPing{0};

private:
    friend class FakeWsConnection;

    base::websocket::ConnectionHandler _onConnection;
    base::websocket::MessageHandler _onMessage;
    base::websocket::DisconnectionHandler _onDisconnection;
    std::vector<std::shared_ptr<FakeWsConnection>> _connections;
    uint64_t _nextId = 0;
};

inline void FakeWsConnection::Close(uint16_t code, std::string_view /*reason*/) {
    ++closeCalls;
    if (!_open) {
        return;
    }
    _open = false;
    closeCodes.push_back(code);
    if (deferClose) {
        _ending = true;
        _pendingCode = code;
        return;
    }
    _Disconnected(code);
}

inline void FakeWsConnection::PeerGone(uint16_t code) {
    if (!_open) {
        return;
    }
    _open = false;
    _Disconnected(code);
}

inline void FakeWsConnection::FinishDeferredClose() {
    if (_ending) {
        _Disconnected(_pendingCode);
    }
}

inline void FakeWsConnection::_Disconnected(uint16_t code) {
    if (_gone) {
        return;
    }
    _gone = true;
    if (_server->_onDisconnection) {
        _server->_onDisconnection(shared_from_this(), code, {});
    }
}

}  // namespace qel::test
