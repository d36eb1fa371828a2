// The client of the networked display that publishes its language and unit settings: finds the
// service by mDNS, fetches its JSON document over TCP and keeps the text for the settings store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/izero_conf_handler.h"

namespace qel::base::uv {
class Async;
class Loop;
class TcpClient;
}  // namespace qel::base::uv

namespace qel::core {

// One fetch per connection: browse, connect, receive the document until the service closes its
// side, browse again. The text is neither parsed nor stored here; the settings store takes it and
// its hash on its own timer.
//
// Threads: the zero-conf handler calls the browse functions on its browse worker thread; they only
// note the service's address and wake the loop, where the connection is made. Everything else,
// including the received text, belongs to the loop thread.
class ExternalSettingsReader {
public:
    static constexpr const char* kServiceType = "_ostrel-mrn-stng._tcp";
    // The service sends a document of a few hundred bytes; a peer that sends more than this in
    // one connection is cut off and its bytes are dropped.
    static constexpr size_t kMaxDocumentSize = 64 * 1024;

    // The connection is made on `loop`; the default loop when none is given.
    explicit ExternalSettingsReader(std::string browseKey, std::shared_ptr<base::uv::Loop> loop = nullptr);
    ~ExternalSettingsReader();

    ExternalSettingsReader(const ExternalSettingsReader&) = delete;
    ExternalSettingsReader& operator=(const ExternalSettingsReader&) = delete;

    // Keeps the handler and starts browsing. Called once, on the loop thread.
    void SetZeroConfHandler(std::weak_ptr<IZeroConfHandler> zeroConfHandler);
    // Registers the browse for the service with the zero-conf handler, if it is still there.
    void StartBrowse();

    // The last complete document received, and std::hash of it (0 when cleared).
    std::string GetReceivedSettings() const;
    size_t GetReceivedSettingsHash() const;
    // Forgets the service's address and the received text.
    void ClearReceivedSettings();

private:
    // What the browse worker thread and the loop thread share.
    struct Mailbox;

    static BrowseContinuation _BrowseSuccessCallback(const std::weak_ptr<Mailbox>& weakMailbox,
                                                     const BrowseServiceResult& result);
    static BrowseContinuation _BrowseFailureCallback(const std::weak_ptr<Mailbox>& weakMailbox,
                                                     const std::string& text);
    // Loop thread: runs what the browse functions asked for.
    void _OnWake();
    void _Connect();
    // Gives up a connection attempt that cannot be made and goes back to browsing.
    void _Abandon();
    void _DataEvent(const char* data, size_t length, base::uv::TcpClient& client);
    void _EndEvent(base::uv::TcpClient& client);
    void _CloseEvent();
    void _OnError(int code, base::uv::TcpClient& client);
    // Clears the connected flag; true when it was set.
    bool _ClearConnected();

    std::weak_ptr<IZeroConfHandler> _zeroConfHandler;
    std::shared_ptr<Mailbox> _mailbox;
    std::string _browseKey;
    std::shared_ptr<base::uv::Loop> _loop;
    std::shared_ptr<base::uv::Async> _wake;
    std::weak_ptr<base::uv::TcpClient> _connection;
    std::string _incoming;  // the bytes of the current connection so far
    std::string _receivedText;
    size_t _receivedHash = 0;
};

}  // namespace qel::core
