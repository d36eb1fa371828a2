/*
 * Runs an outgoing TCP connection as a chain of libuv requests and callbacks. Connect starts the
 * attempt, _OnConnect reports it and then starts reading, and _OnRead hands on data, the end of
 * the stream or an error. Each request lives on the heap until its callback, or is freed at once
 * when libuv refuses the call. Failures that arrive in callbacks go to _ReportError, which tells
 * the owner but does not close the handle.
 */
#include "base/uv/tcp_client.h"

#include <easylogging++.h>

#include <memory>

namespace qel::base::uv {

namespace {

constexpr size_t kReadBufferSize = 64 * 1024;

// uv_write does not copy the bytes, so they travel with the request and stay in place until
// _OnWrite runs.
struct WriteRequest {
    uv_write_t request{};
    std::string data;
};

}  // namespace

TcpClient::TcpClient(Loop::Key, std::shared_ptr<Loop> loop) : Handle(std::move(loop)) {}

int TcpClient::_Init() {
    return uv_tcp_init(_RawLoop(), _As<uv_tcp_t>());
}

void TcpClient::OnConnect(std::function<void()> callback) {
    _onConnect = std::move(callback);
}

void TcpClient::OnData(std::function<void(const char*, size_t)> callback) {
    _onData = std::move(callback);
}

void TcpClient::OnEnd(std::function<void()> callback) {
    _onEnd = std::move(callback);
}

void TcpClient::OnError(std::function<void(int, const std::string&)> callback) {
    _onError = std::move(callback);
}

int TcpClient::Connect(const std::string& ip, uint16_t port) {
    if (!_Usable()) {
        return UV_EINVAL;
    }
    sockaddr_storage address{};
    if (uv_ip4_addr(ip.c_str(), port, reinterpret_cast<sockaddr_in*>(&address)) != 0 &&
        uv_ip6_addr(ip.c_str(), port, reinterpret_cast<sockaddr_in6*>(&address)) != 0) {
        return UV_EINVAL;
    }
    auto* request = new uv_connect_t{};
    int rc = uv_tcp_connect(request, _As<uv_tcp_t>(), reinterpret_cast<const sockaddr*>(&address), _OnConnect);
    if (rc != 0) {
        delete request;
        return rc;
    }
    _inUse = true;
    _Hold();
    return 0;
}

int TcpClient::Write(std::string data) {
    if (!_Usable()) {
        return UV_EINVAL;
    }
    auto request = std::make_unique<WriteRequest>();
    request->data = std::move(data);
    // _OnWrite gets only the uv_write_t back; this pointer leads it to the whole struct.
    request->request.data = request.get();
    // Taken after the move: a short string keeps its bytes inside the object, so a pointer into
    // the argument would not do.
    uv_buf_t buffer = uv_buf_init(request->data.data(), static_cast<unsigned int>(request->data.size()));
    int rc = uv_write(&request->request, _As<uv_stream_t>(), &buffer, 1, _OnWrite);
    if (rc == 0) {
        request.release();  // freed by _OnWrite, which libuv always calls
    }
    return rc;
}

void TcpClient::Shutdown() {
    if (!_Usable()) {
        return;
    }
    auto* request = new uv_shutdown_t{};
    int rc = uv_shutdown(request, _As<uv_stream_t>(), _OnShutdown);
    // A refusal on the spot, as for a stream that is not connected, is only logged; OnError hears
    // of failures that reach _OnShutdown.
    if (rc != 0) {
        delete request;
        LOG(DEBUG) << "TCP shutdown not possible: " << uv_strerror(rc);
    }
}

int TcpClient::KeepAlive(bool enable, unsigned int delaySeconds) {
    if (!_Usable()) {
        return UV_EINVAL;
    }
    return uv_tcp_keepalive(_As<uv_tcp_t>(), enable ? 1 : 0, delaySeconds);
}

void TcpClient::CloseReset() {
    // Set before Close, because _CloseRaw reads it to choose the kind of close.
    _reset = true;
    Close();
}

void TcpClient::_CloseRaw(uv_close_cb callback) {
    // A reset needs the socket; a client that never connected has none and closes plainly.
    if (_reset && _inUse && uv_tcp_close_reset(_As<uv_tcp_t>(), callback) == 0) {
        return;
    }
    Handle::_CloseRaw(callback);
}

void TcpClient::_ReportError(int status) {
    _Invoke([this, status] {
        auto callback = _onError;
        if (callback) {
            callback(status, uv_strerror(status));
        }
    });
}

void TcpClient::_OnConnect(uv_connect_t* request, int status) {
    // Read before the request is deleted, as the handle is reachable only through it here.
    uv_stream_t* raw = request->handle;
    delete request;
    auto owner = _Owner(raw);
    if (!owner || status == UV_ECANCELED) {
        return;  // closed meanwhile
    }
    auto* self = static_cast<TcpClient*>(owner.get());
    if (status < 0) {
        self->_ReportError(status);
        return;
    }
    _Invoke([self] {
        auto callback = self->_onConnect;
        if (callback) {
            callback();
        }
    });
    if (!self->_Usable()) {
        return;  // closed by the connect callback
    }
    int rc = uv_read_start(self->_As<uv_stream_t>(), _OnAlloc, _OnRead);
    if (rc != 0) {
        self->_ReportError(rc);
    }
}

void TcpClient::_OnAlloc(uv_handle_t* raw, size_t, uv_buf_t* buffer) {
    auto* self = static_cast<TcpClient*>(static_cast<Handle*>(raw->data));
    // With an empty buffer libuv reads nothing and reports UV_ENOBUFS to _OnRead.
    if (self == nullptr) {
        *buffer = uv_buf_init(nullptr, 0);
        return;
    }
    // Only the first call allocates; later ones find the size unchanged. The one buffer serves
    // every read, so the bytes given to the data callback are good only until it returns.
    self->_readBuffer.resize(kReadBufferSize);
    *buffer = uv_buf_init(self->_readBuffer.data(), static_cast<unsigned int>(self->_readBuffer.size()));
}

void TcpClient::_OnRead(uv_stream_t* raw, ssize_t nread, const uv_buf_t* buffer) {
    auto owner = _Owner(raw);
    // Zero means that nothing could be read just now, not the end of the stream, which comes as
    // UV_EOF.
    if (!owner || nread == 0) {
        return;
    }
    auto* self = static_cast<TcpClient*>(owner.get());
    if (nread > 0) {
        const char* data = buffer->base;
        _Invoke([self, data, nread] {
            auto callback = self->_onData;
            if (callback) {
                callback(data, static_cast<size_t>(nread));
            }
        });
    } else if (nread == UV_EOF) {
        _Invoke([self] {
            auto callback = self->_onEnd;
            if (callback) {
                callback();
            }
        });
    } else {
        self->_ReportError(static_cast<int>(nread));
    }
}

void TcpClient::_OnWrite(uv_write_t* request, int status) {
    // Takes back what Write released, so the request and its bytes are freed on each path, also
    // when no owner is left.
    std::unique_ptr<WriteRequest> owned(static_cast<WriteRequest*>(request->data));
    auto owner = _Owner(request->handle);
    if (owner && status < 0 && status != UV_ECANCELED) {
        static_cast<TcpClient*>(owner.get())->_ReportError(status);
    }
}

void TcpClient::_OnShutdown(uv_shutdown_t* request, int status) {
    uv_stream_t* raw = request->handle;
    delete request;
    auto owner = _Owner(raw);
    if (owner && status < 0 && status != UV_ECANCELED) {
        static_cast<TcpClient*>(owner.get())->_ReportError(status);
    }
}

}  // namespace qel::base::uv
