// The administration page's WebSocket server (port 3001). Keeps the connected clients, greets each
// new one with the unit's state, dispatches their frames to the commands, and sends the replies and
// announcements of the other supervisor components to one client or to all.
//
// Log-in gate: while a client has not logged in, only its log-in frames reach a command; every
// other frame is refused with an AuthenticationModeMessage saying it is not logged in. A unit
// without an administrator password lets every client in at connection. The network settings,
// which carry the Wi-Fi keys, go to logged-in clients only. Failed log-ins slow down the next ones
// (LoginThrottle), and browsers' pages of other web sites are refused at the handshake.
//
// Before log-in a page of a unit with a password may send small messages only (a log-in is well
// under 1 KiB), must log in within a minute, and one peer address may hold a few connections: so
// that one device on the boat's network cannot hold the memory or every connection while the
// administrator's page waits. When all connections are taken, the server closes a page of the
// address holding the most to make room for a newcomer from another: a page that has logged in with
// the password (or set it) is never closed so; other pages, those of an open unit included, may be,
// those that have proven least first (a page whose log-in failed, then a page that has shown nothing,
// then one whose log-in waits its turn, then one from an address that gave the right password
// lately).
//
// What strangers may make the supervisor do is counted in two budgets in all (base::StrangerBudget),
// owned here: every new connection takes a unit of the connections budget (the server refuses it
// before its handshake otherwise), and every frame of a page that has not logged in, log-ins
// included, takes a unit of the before-log-in budget before it is parsed; a frame refused is
// dropped, the connection is not read for a while, and a line says so at most once every 10 s.
// An address that gives the right password is proven in both. Every line a stranger can cause at
// will (connections opened and closed, frames refused, failed log-ins) is written at most once
// every 10 s per kind, counting the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/log_throttle.h"
#include "base/message_command_handler.h"
#include "base/message_parsing_handler.h"
#include "base/stranger_budget.h"
#include "base/uv/loop.h"
#include "base/uv/timer.h"
#include "base/websocket/iserver.h"
#include "base/websocket/request_rate.h"
#include "supervisor/supervisor_constants.h"
#include "supervisor/usb/iusb_info_broadcast.h"
#include "supervisor/ws/configuration/iconfiguration_broadcast.h"
#include "supervisor/ws/current_wifi_settings_message.h"
#include "supervisor/ws/login_throttle.h"
#include "supervisor/ws/ws_client.h"
#include "supervisor/ws/ws_messages.h"
#include "supervisor/ws/ws_raw_message.h"

namespace qel::supervisor {
class Supervisor;
class ArveloConfigurationManager;
namespace qel {
class QelInternalApiClient;
}  // namespace qel
namespace usb {
class UsbHandler;
}  // namespace usb
}  // namespace qel::supervisor

namespace qel::supervisor::ws {

using TextParsingHandler = base::MessageParsingHandler<WsRawMessage>;
using TextCommandHandler = base::MessageCommandHandler<WsRawMessage>;
using BinaryParsingHandler = base::MessageParsingHandler<WsBinaryRawMessage>;
using BinaryCommandHandler = base::MessageCommandHandler<WsBinaryRawMessage>;

class SupervisorWebsocket : public std::enable_shared_from_this<SupervisorWebsocket>,
                            public IConfigurationBroadcast,
                            public usb::IUsbInfoBroadcast {
public:
    static constexpr int kAutoPingIntervalMs = 2000;
    static constexpr size_t kMaxMessageSize = 16777216;
    // The largest message of a page that has not logged in.
    static constexpr size_t kMaxMessageSizeBeforeLogIn = 64 * 1024;
    // Connections of one peer address: the tabs of one device and their reconnections.
    static constexpr size_t kMaxConnectionsPerAddress = 8;
    // Close code and reason for a page that has not logged in within the deadline.
    static constexpr uint16_t kLogInTimedOutCode = 1008;
    static constexpr const char* kLogInTimedOutReason = "log-in timed out";
    // Frames of the pages of one peer address together, log-ins aside (they are paced by the
    // LoginThrottle): a command may reach qel, the disk or the network settings, or answer every
    // page, and even a refusal costs a log line and an answer. Past this rate (after a burst) they
    // are dropped, so that one device cannot keep the loop busy or fill the administrator's send
    // queue; an administration page sends a command a click.
    static constexpr double kRequestsPerSecond = 10;
    static constexpr double kRequestBurst = 40;
    static constexpr size_t kRequestAddressesKept = 1024;
    // A page whose frame was dropped for the rate is not read for this long: what it sends meanwhile
    // waits in its socket (well below the transport's ping interval).
    static constexpr std::chrono::milliseconds kRequestPause{500};
    // New connections of port 3001, and frames of pages that have not logged in (log-ins included),
    // in all and per address.
    static constexpr base::StrangerBudget::Policy kConnectionsBudget{32, 128, 10, 64, 8192};
    static constexpr base::StrangerBudget::Policy kBeforeLogInBudget{20, 80, 10, 40, 8192};
    // How often a line about an event a stranger can repeat is written at most (per kind).
    static constexpr std::chrono::seconds kLinePeriod{10};

    struct Options {
        uint16_t port = kWebsocketPort;  // 0: any free port
        // The transport; a server on the loop when null.
        std::shared_ptr<base::websocket::IServer> server;
        // How failed log-ins slow down the next ones.
        LoginThrottlePolicy logIn;
        // A page of a unit with a password that has not logged in this long after connecting is
        // closed (kLogInTimedOutCode); zero: never.
        std::chrono::milliseconds logInDeadline = kLogInDeadline;
        // The budgets (made with the values above when null). The connections budget is handed
        // to the server made here; a server given above is expected to hold it already.
        std::shared_ptr<base::StrangerBudget> connectionsBudget;
        std::shared_ptr<base::StrangerBudget> beforeLogInBudget;
    };

    SupervisorWebsocket(std::shared_ptr<base::uv::Loop> loop, Options options);
    ~SupervisorWebsocket() override;
    SupervisorWebsocket(const SupervisorWebsocket&) = delete;
    SupervisorWebsocket& operator=(const SupervisorWebsocket&) = delete;

    // Keeps the Supervisor and its components (weakly), creates the four registries and registers
    // the parsers and the commands.
    void Init(std::weak_ptr<Supervisor> supervisor, std::weak_ptr<usb::UsbHandler> usbHandler = {},
              std::weak_ptr<ArveloConfigurationManager> configurationManager = {},
              std::weak_ptr<qel::QelInternalApiClient> client = {});

    // Installs the connection, message and disconnection handlers, starts the auto-ping and
    // listens; false when the port cannot be opened.
    bool Listen();
    // Listen, then run the loop; returns when the loop stops (true), or at once when the port
    // cannot be opened (false).
    bool Start();

    // The port listened on; 0 before Start.
    uint16_t Port() const;

    std::shared_ptr<WsClient> FindClient(const Socket& socket) const;

    // A password has been set on an open unit: every client let in only because the unit was
    // open, except `keep` (the one that set it), is logged out and told so.
    void LogOutOpenAccessClients(const WsClient* keep);

    void SendText(const WsClient& client, const std::string& text) const;
    void SendToClient(const WsRawMessage* raw, const WsClient* client) const;
    // To every logged-in client; to a client that has not logged in only when it is one of the
    // messages every client is sent at connection (what the log-in page needs).
    void Broadcast(const WsRawMessage* raw) const;

    // The message as a raw message through the text parsers; null when it has no parser or cannot
    // be written (logged).
    template <typename TMessage>
    std::unique_ptr<WsRawMessage> ToRaw(const TMessage& message) const {
        return _textParsingHandler ? _textParsingHandler->GetRawMessage(message) : nullptr;
    }
    template <typename TMessage, typename = std::enable_if_t<std::is_base_of_v<WsBaseMessage, TMessage>>>
    void SendToClient(const TMessage& message, const WsClient* client) const {
        const auto raw = ToRaw(message);
        SendToClient(raw.get(), client);
    }
    template <typename TMessage, typename = std::enable_if_t<std::is_base_of_v<WsBaseMessage, TMessage>>>
    void Broadcast(const TMessage& message) const {
        const auto raw = ToRaw(message);
        Broadcast(raw.get());
    }

    // The network settings and the USB state of the start-up messages. They are built by the
    // network settings and USB features; without them there is nothing to send (null).
    std::unique_ptr<CurrentNetworkSettingsMessage> GetCurrentWifiSettingsMessage() const;
    std::unique_ptr<UsbInfoMessage> CreateUsbInfoMessage() const;

    // Configuration replies and transfer status (0x80), unit information (0x90) and the USB
    // information (0x50), to every client.
    void BroadcastConfiguration(const nlohmann::json& payload) override;
    void BroadcastUnitInfo(const nlohmann::json& payload) override;
    void BroadcastUsbInfo() override;

    const std::shared_ptr<TextParsingHandler>& GetTextParsingHandler() const { return _textParsingHandler; }
    const std::vector<std::shared_ptr<WsClient>>& GetClients() const { return _clients; }
    const std::shared_ptr<base::StrangerBudget>& ConnectionsBudget() const { return _connectionsBudget; }
    const std::shared_ptr<base::StrangerBudget>& BeforeLogInBudget() const { return _beforeLogInBudget; }

private:
    void _RegisterParsers();
    void _RegisterCommands();

    void _OnConnection(const Socket& socket);
    void _OnDisconnection(const Socket& socket);
    void _OnMessage(const Socket& socket, std::string_view payload, base::websocket::Opcode opcode);
    void _OnText(const Socket& socket, std::string_view payload);
    void _OnBinary(const Socket& socket, std::string_view payload);
    // False (refused, and the client told so) for a frame the client may not send before log-in.
    bool _MayDispatch(const WsClient& client, bool isLogIn) const;
    void _SendStartUpMessages(const WsClient& client) const;
    void _SendNetworkSettings(const WsClient& client) const;
    // Hands a log-in to its command and answers it; whether the client is logged in afterwards.
    bool _CheckLogIn(const WsRawMessage& raw);
    // Answers a log-in as refused without checking it.
    void _RefuseLogIn(const WsRawMessage& raw) const;
    // Whether a frame of a page that has not logged in may be read: a unit of the before-log-in
    // budget for its address. Otherwise the page is not read for a while (logged, throttled).
    bool _AdmitBeforeLogIn(const Socket& socket);
    // The client is logged in, for the first time on its connection: the limits of a page that has
    // not logged in no longer apply.
    void _LoggedInOnce(WsClient& client) const;
    // Closes the pages that have not logged in within the deadline and waits for the next one due.
    void _CloseLateLogIns();

    std::shared_ptr<TextParsingHandler> _textParsingHandler;
    std::shared_ptr<TextCommandHandler> _textCommandHandler;
    std::shared_ptr<BinaryParsingHandler> _binaryParsingHandler;
    std::shared_ptr<BinaryCommandHandler> _binaryCommandHandler;
    std::weak_ptr<Supervisor> _supervisor;
    std::weak_ptr<usb::UsbHandler> _usbHandler;
    std::weak_ptr<ArveloConfigurationManager> _configurationManager;
    std::weak_ptr<qel::QelInternalApiClient> _client;
    std::vector<std::shared_ptr<WsClient>> _clients;

    std::shared_ptr<base::uv::Loop> _loop;
    uint16_t _port;
    std::shared_ptr<base::StrangerBudget> _connectionsBudget;
    std::shared_ptr<base::StrangerBudget> _beforeLogInBudget;
    std::shared_ptr<base::websocket::IServer> _server;
    LoginThrottlePolicy _logInPolicy;
    std::unique_ptr<LoginThrottle> _logInThrottle;
    std::chrono::milliseconds _logInDeadline;
    std::shared_ptr<base::uv::Timer> _logInDeadlineTimer;
    // Lines a stranger can repeat at will, each kind at most once every kLinePeriod.
    base::LogThrottle _connectedLine{kLinePeriod};
    base::LogThrottle _disconnectedLine{kLinePeriod};
    base::LogThrottle _noClientsLine{kLinePeriod};
    base::LogThrottle _lateLogInLine{kLinePeriod};
    base::LogThrottle _badLogInLine{kLinePeriod};
    base::LogThrottle _budgetLine{kLinePeriod};
    base::LogThrottle _droppedFrameLine{kLinePeriod};
    mutable base::LogThrottle _refusedLine{kLinePeriod};
    base::websocket::RequestRate _requests{
        "Administration requests", {kRequestsPerSecond, kRequestBurst, kRequestAddressesKept, kRequestPause}};
};

}  // namespace qel::supervisor::ws
