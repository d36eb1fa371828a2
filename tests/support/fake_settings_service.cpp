#include "support/fake_settings_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace qel::test {

FakeSettingsService::FakeSettingsService(std::shared_ptr<base::uv::Loop> loop, bool ipv6, bool listening)
    : _loop(std::move(loop)), _ipv6(ipv6) {
    _listener = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    }
    if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (listening && ::listen(_listener, 4) != 0) ||
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot open the loopback settings service");
    }
    _port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (listening) {
        _acceptPoll = _loop->Resource<base::uv::Poll>(_listener);
        _acceptPoll->OnPoll([this](int) { _Accept(); });
        _acceptPoll->Start(base::uv::Poll::Readable);
    }
}

FakeSettingsService::~FakeSettingsService() {
    if (_acceptPoll) {
        _acceptPoll->Close();
    }
    for (Connection& connection : _connections) {
        if (connection.poll) {
            connection.poll->Close();
        }
        ::close(connection.fd);
    }
    ::close(_listener);
}

core::BrowseServiceResult FakeSettingsService::Result(const std::string& name) const {
    core::BrowseServiceResult result;
    result.address = _ipv6 ? "::1" : "127.0.0.1";
    result.type = "_ostrel-mrn-stng._tcp";
    result.hostName = "display.local";
    result.domain = "local";
    result.name = name;
    result.port = _port;
    result.isIpv6 = _ipv6;
    return result;
}

void FakeSettingsService::_Accept() {
    const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    _connections.push_back({fd, _loop->Resource<base::uv::Poll>(fd)});
    std::shared_ptr<base::uv::Poll> poll = _connections.back().poll;
    // The client sends nothing; readable means it has closed or reset the connection.
    poll->OnPoll([this, fd, raw = poll.get()](int) {
        char buffer[64];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            return;
        }
        if (n < 0 && errno == EAGAIN) {
            return;
        }
        ++_closed;
        if (n < 0 && errno == ECONNRESET) {
            ++_reset;
        }
        raw->Stop();
    });
    // A reset shows as a socket error, which the event loop reports as a poll error.
    poll->OnError([this](int, const std::string&) {
        ++_closed;
        ++_reset;
    });
    poll->Start(base::uv::Poll::Readable);
    if (_document) {
        Send(*_document);
        Finish();
    }
}

void FakeSettingsService::Send(const std::string& part) {
    if (!_connections.empty() &&
        ::send(_connections.back().fd, part.data(), part.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(part.size())) {
        throw std::runtime_error("the settings service cannot send all of a part at once");
    }
}

void FakeSettingsService::Finish() {
    if (!_connections.empty()) {
        ::shutdown(_connections.back().fd, SHUT_WR);
    }
}

}  // namespace qel::test
