// The networked display's settings service, played on loopback: a TCP listener whose accepted
// connections are served on a test loop. Either it answers every connection with a document and
// closes its side, or the test sends parts and closes when it wants.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/uv/loop.h"
#include "base/uv/poll.h"
#include "core/izero_conf_handler.h"

namespace qel::test {

class FakeSettingsService {
public:
    // Listens on 127.0.0.1 (or ::1) on a free port; listening false only holds the port, so that
    // connections are refused.
    FakeSettingsService(std::shared_ptr<base::uv::Loop> loop, bool ipv6 = false, bool listening = true);
    ~FakeSettingsService();
    FakeSettingsService(const FakeSettingsService&) = delete;
    FakeSettingsService& operator=(const FakeSettingsService&) = delete;

    uint16_t Port() const { return _port; }
    // A browse result that points at this service.
    core::BrowseServiceResult Result(const std::string& name = "Display settings") const;

    // From now on every accepted connection gets this document, after which the service closes its
    // side. Without it the test drives each connection with Send and Finish.
    void Serve(std::string document) { _document = std::move(document); }
    // From now on the test drives each connection.
    void ServeByHand() { _document.reset(); }
    void Send(const std::string& part);  // to the latest connection
    void Finish();                       // closes the writing side of the latest connection

    int Accepted() const { return static_cast<int>(_connections.size()); }
    // Connections the client has closed, and how many of those it reset.
    int Closed() const { return _closed; }
    int Reset() const { return _reset; }

private:
    struct Connection {
        int fd = -1;
        std::shared_ptr<base::uv::Poll> poll;
    };
    void _Accept();

    std::shared_ptr<base::uv::Loop> _loop;
    bool _ipv6;
    int _listener = -1;
    uint16_t _port = 0;
    std::shared_ptr<base::uv::Poll> _acceptPoll;
    std::optional<std::string> _document;
    std::vector<Connection> _connections;
    int _closed = 0;
    int _reset = 0;
};

}  // namespace qel::test
