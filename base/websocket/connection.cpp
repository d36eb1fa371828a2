#include "base/websocket/connection.h"

#include <algorithm>
#include <utility>

#include "base/websocket/server.h"

namespace qel::base::websocket {

Connection::Connection(Server* server, struct lws* wsi, uint64_t id, std::string address, uint16_t port,
                       size_t messageLimit, RefusedMessageLines& refusedLines)
    : _server(server),
      _wsi(wsi),
      _id(id),
      _address(std::move(address)),
      _port(port),
      _reader(messageLimit, _address, port, refusedLines) {}

void Connection::Send(std::string_view payload, Opcode opcode) {
    if (_state != State::Open || _server == nullptr || _wsi == nullptr) {
        return;
    }
    _server->_Queue(*this, payload, opcode);
}

void Connection::Close(uint16_t code, std::string_view reason) {
    if (_state != State::Open || _server == nullptr) {
        return;
    }
    _server->_Close(shared_from_this(), code, reason);
}

void Connection::Terminate() {
    if (_state != State::Open || _server == nullptr) {
        return;
    }
    _server->_Terminate(shared_from_this());
}

void Connection::SetMessageLimit(size_t bytes) {
    _reader.SetLimit(_server != nullptr ? std::min(bytes, _server->_options.maxMessageSize) : bytes);
}

void Connection::PauseReceiving(std::chrono::milliseconds duration) {
    if (_state == State::Open && _server != nullptr) {
        _server->_PauseReceiving(*this, duration);
    }
}

void Connection::SetStanding(int standing) {
    _standing = standing;
    if (_state == State::Open && _server != nullptr) {
        _server->_SetStanding(*this, standing);
    }
}

void Connection::SetEvictable(bool evictable) {
    _evictable = evictable;
    if (_state == State::Open && _server != nullptr) {
        _server->_SetEvictable(*this, evictable);
    }
}

}  // namespace qel::base::websocket
