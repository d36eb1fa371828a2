// An outgoing TCP connection on the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/uv/handle.h"

namespace qel::base::uv {

// From Connect until Close the layer keeps the object alive; the owner closes it after an
// error or the end of the stream.
class TcpClient : public Handle {
public:
    TcpClient(Loop::Key, std::shared_ptr<Loop> loop);

    // `ip` is an IPv4 or IPv6 address in text form; UV_EINVAL when it is neither.
    int Connect(const std::string& ip, uint16_t port);
    void OnConnect(std::function<void()> callback);
    // Reading starts once connected.
    void OnData(std::function<void(const char* data, size_t length)> callback);
    void OnEnd(std::function<void()> callback);  // the peer closed its side
    // Connection, read, write or shutdown failure: libuv's code and its text.
    void OnError(std::function<void(int status, const std::string& text)> callback);
    // Queues the data (also while still connecting).
    int Write(std::string data);
    // Closes the writing side once queued writes are done.
    void Shutdown();
    // TCP keep-alive probes after `delaySeconds` of silence. Set before Connect, the delay is
    // libuv's default (60 s), as the socket does not exist yet.
    int KeepAlive(bool enable, unsigned int delaySeconds);
    // Closes like Close, but aborts the connection with a reset instead of an orderly close.
    // After Shutdown a reset is not possible and the handle is closed the ordinary way.
    void CloseReset();

protected:
    int _Init() override;
    bool _Busy() const override { return _inUse; }
    const char* _Kind() const override { return "tcp"; }
    void _CloseRaw(uv_close_cb callback) override;

private:
    static void _OnConnect(uv_connect_t* request, int status);
    static void _OnAlloc(uv_handle_t* raw, size_t suggested, uv_buf_t* buffer);
    static void _OnRead(uv_stream_t* raw, ssize_t nread, const uv_buf_t* buffer);
    static void _OnWrite(uv_write_t* request, int status);
    static void _OnShutdown(uv_shutdown_t* request, int status);
    void _ReportError(int status);

    bool _inUse = false;  // from Connect until Close
    bool _reset = false;  // the close asked for is a reset
    std::vector<char> _readBuffer;
    std::function<void()> _onConnect;
    std::function<void(const char*, size_t)> _onData;
    std::function<void()> _onEnd;
    std::function<void(int, const std::string&)> _onError;
};

}  // namespace qel::base::uv
