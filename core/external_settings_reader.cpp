#include "core/external_settings_reader.h"

#include <easylogging++.h>
#include <net/if.h>

#include <functional>
#include <mutex>
#include <utility>

#include "base/scope_time_logger.h"
#include "base/uv/async.h"
#include "base/uv/error.h"
#include "base/uv/loop.h"
#include "base/uv/tcp_client.h"

namespace qel::core {

namespace {

// The name of the network interface with that index; empty when there is none.
std::string InterfaceName(int index) {
    std::string name;
    struct if_nameindex* interfaces = ::if_nameindex();
    if (interfaces == nullptr) {
        return name;
    }
    for (const struct if_nameindex* entry = interfaces; entry->if_index != 0 || entry->if_name != nullptr; ++entry) {
        if (static_cast<int>(entry->if_index) == index && entry->if_name != nullptr) {
            name = entry->if_name;
            break;
        }
    }
    ::if_freenameindex(interfaces);
    return name;
}

}  // namespace

struct ExternalSettingsReader::Mailbox {
    // Where the service is.
    struct ServiceAddress {
        std::string address;
        uint16_t port = 0;
        int interfaceIndex = 0;
        bool isIpv6 = false;
    };

    std::mutex mutex;
    base::uv::Async* wake = nullptr;  // set while the reader can be woken
    // The service as the last browse result gave it.
    ServiceAddress service;
    // The service as it was when the connection was asked for; later results of the same pass do
    // not change where that connection goes.
    ServiceAddress target;
    // From the start of a connection attempt until its end, close or error.
    bool connected = false;
    // Work for the loop thread.
    bool connectRequested = false;
    bool clearRequested = false;
};

ExternalSettingsReader::ExternalSettingsReader(std::string browseKey, std::shared_ptr<base::uv::Loop> loop)
    : _mailbox(std::make_shared<Mailbox>()),
      _browseKey(std::move(browseKey)),
      _loop(loop ? std::move(loop) : base::uv::Loop::GetDefault()) {}

ExternalSettingsReader::~ExternalSettingsReader() {
    {
        std::lock_guard<std::mutex> lock(_mailbox->mutex);
        _mailbox->wake = nullptr;
    }
    _wake.reset();
    // A connection still running must not call back into a reader that is gone.
    if (const std::shared_ptr<base::uv::TcpClient> connection = _connection.lock()) {
        connection->OnConnect(nullptr);
        connection->OnData(nullptr);
        connection->OnEnd(nullptr);
        connection->OnError(nullptr);
        connection->OnClose(nullptr);
        connection->Close();
    }
}

void ExternalSettingsReader::SetZeroConfHandler(std::weak_ptr<IZeroConfHandler> zeroConfHandler) {
    _zeroConfHandler = std::move(zeroConfHandler);
    if (!_wake) {
        _wake = _loop->Resource<base::uv::Async>();
        if (_wake) {
            _wake->OnAsync([this] { _OnWake(); });
            std::lock_guard<std::mutex> lock(_mailbox->mutex);
            _mailbox->wake = _wake.get();
        } else {
            LOG(ERROR) << "External settings reader: cannot hand browse results to the loop; no connection will be made.";
        }
    }
    StartBrowse();
}

void ExternalSettingsReader::StartBrowse() {
    const std::shared_ptr<IZeroConfHandler> handler = _zeroConfHandler.lock();
    if (!handler) {
        return;
    }
    // The functions hold the mailbox only weakly: a handler that outlives the reader finds it gone.
    const std::weak_ptr<Mailbox> mailbox = _mailbox;
    handler->AddServiceBrowser(
        _browseKey, kServiceType,
        [mailbox](const BrowseServiceResult& result) { return _BrowseSuccessCallback(mailbox, result); },
        [mailbox](const std::string& text) { return _BrowseFailureCallback(mailbox, text); });
}

std::string ExternalSettingsReader::GetReceivedSettings() const {
    return _receivedText;
}

size_t ExternalSettingsReader::GetReceivedSettingsHash() const {
    return _receivedHash;
}

void ExternalSettingsReader::ClearReceivedSettings() {
    {
        std::lock_guard<std::mutex> lock(_mailbox->mutex);
        _mailbox->service.address.clear();
        _mailbox->service.port = 0;
    }
    _receivedText.clear();
    _receivedHash = 0;
}

BrowseContinuation ExternalSettingsReader::_BrowseSuccessCallback(const std::weak_ptr<Mailbox>& weakMailbox,
                                                                  const BrowseServiceResult& result) {
    const std::shared_ptr<Mailbox> mailbox = weakMailbox.lock();
    if (!mailbox) {
        return BrowseContinuation::Stop;
    }
    LOG(DEBUG) << "Browse MDNS Service Success  for service " << result.name << " with ip: " << result.address
               << " port: " << result.port << " type: " << result.type;
    std::lock_guard<std::mutex> lock(mailbox->mutex);
    if (mailbox->wake == nullptr) {
        return BrowseContinuation::Stop;
    }
    mailbox->service = Mailbox::ServiceAddress{result.address, result.port, result.interface, result.isIpv6};
    if (!mailbox->connected) {
        mailbox->target = mailbox->service;
        mailbox->connected = true;
        mailbox->connectRequested = true;
        mailbox->wake->Send();
    }
    // The browse stays registered: the handler drops a registration made while the same browse is
    // still registered, so ending it here and registering it again when the connection ends (which
    // may be within the same pass) could end browsing for good. While connected, later results
    // only update the address.
    return BrowseContinuation::Continue;
}

BrowseContinuation ExternalSettingsReader::_BrowseFailureCallback(const std::weak_ptr<Mailbox>& weakMailbox,
                                                                  const std::string& text) {
    const std::shared_ptr<Mailbox> mailbox = weakMailbox.lock();
    if (!mailbox) {
        return BrowseContinuation::Stop;
    }
    LOG(DEBUG) << "Browse MDNS Service Failed for service " << text;
    std::lock_guard<std::mutex> lock(mailbox->mutex);
    if (mailbox->wake != nullptr) {
        mailbox->clearRequested = true;
        mailbox->wake->Send();
    }
    return BrowseContinuation::Continue;
}

void ExternalSettingsReader::_OnWake() {
    bool connect = false;
    bool clear = false;
    {
        std::lock_guard<std::mutex> lock(_mailbox->mutex);
        connect = std::exchange(_mailbox->connectRequested, false);
        clear = std::exchange(_mailbox->clearRequested, false);
    }
    if (clear) {
        ClearReceivedSettings();
    }
    if (connect) {
        _Connect();
    }
}

void ExternalSettingsReader::_Connect() {
    Mailbox::ServiceAddress target;
    {
        std::lock_guard<std::mutex> lock(_mailbox->mutex);
        target = _mailbox->target;
    }
    if (target.address.empty() || target.port == 0) {
        _Abandon();
        return;
    }
    std::string peer = target.address;
    if (target.isIpv6) {
        // A link-local address is only reachable with its scope: the interface it was found on.
        const std::string interfaceName = InterfaceName(target.interfaceIndex);
        if (interfaceName.empty()) {
            LOG(WARNING) << "External settings reader: no network interface with index " << target.interfaceIndex
                         << " for " << target.address;
            _Abandon();
            return;
        }
        peer += "%" + interfaceName;
    }

    const std::shared_ptr<base::uv::TcpClient> client = _loop->Resource<base::uv::TcpClient>();
    if (!client) {
        _Abandon();
        return;
    }
    base::uv::TcpClient* raw = client.get();  // the layer keeps the client alive until it is closed
    client->OnError([this, raw](int code, const std::string&) { _OnError(code, *raw); });
    client->OnData([this, raw](const char* data, size_t length) { _DataEvent(data, length, *raw); });
    client->OnConnect([] { LOG(DEBUG) << "ExternalSettingsReader - Connected to socket"; });
    client->OnEnd([this, raw] { _EndEvent(*raw); });
    client->OnClose([this] { _CloseEvent(); });
    client->KeepAlive(true, 0);
    _incoming.clear();
    _connection = client;
    const int result = client->Connect(peer, target.port);
    if (result != 0) {
        _OnError(result, *client);
    }
}

void ExternalSettingsReader::_Abandon() {
    _ClearConnected();
    StartBrowse();
}

void ExternalSettingsReader::_DataEvent(const char* data, size_t length, base::uv::TcpClient& client) {
    base::ScopeTimeLogger timer("ExternalSettingsReader::_DataEvent", 1);
    LOG(TRACE) << "External settings reader: Incoming data (length:" << length << ").";
    if (_incoming.size() + length > kMaxDocumentSize) {
        LOG(ERROR) << "External settings reader: the service sent more than " << kMaxDocumentSize
                   << " bytes; connection dropped.";
        _incoming.clear();
        client.CloseReset();
        _Abandon();
        return;
    }
    // A document may arrive in several reads; it is complete when the service closes its side.
    _incoming.append(data, length);
}

void ExternalSettingsReader::_EndEvent(base::uv::TcpClient& client) {
    LOG(DEBUG) << "ExternalSettingsReader - Done reading socket.";
    if (!_incoming.empty()) {
        _receivedText = std::move(_incoming);
        _incoming.clear();
        _receivedHash = std::hash<std::string>{}(_receivedText);
        LOG(DEBUG) << _receivedText;
    }
    client.CloseReset();
    if (_ClearConnected()) {
        StartBrowse();
    }
}

void ExternalSettingsReader::_CloseEvent() {
    LOG(DEBUG) << "ExternalSettingsReader - Close event.";
    if (_ClearConnected()) {
        StartBrowse();
    }
}

void ExternalSettingsReader::_OnError(int code, base::uv::TcpClient& client) {
    LOG(ERROR) << "External settings reader: Error on TCP socket. Error name: " << base::uv::ErrorName(code)
               << "   - Error message: " << base::uv::ErrorText(code) << "   - Error Code: " << code;
    ClearReceivedSettings();
    _incoming.clear();
    if (!client.Closing()) {
        client.Close();
    }
    _ClearConnected();
    StartBrowse();
    LOG(DEBUG) << "ExternalSettingsReader - Closed connection.";
}

bool ExternalSettingsReader::_ClearConnected() {
    std::lock_guard<std::mutex> lock(_mailbox->mutex);
    return std::exchange(_mailbox->connected, false);
}

}  // namespace qel::core
