#include "supervisor/ws/supervisor_websocket.h"

#include <easylogging++.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "base/logger_configurator.h"
#include "base/websocket/origin.h"
#include "base/websocket/server.h"
#include "supervisor/supervisor.h"
#include "supervisor/usb/usb_handler.h"
#include "supervisor/ws/admin_password_change_command.h"
#include "supervisor/ws/admin_task_commands.h"
#include "supervisor/ws/authenticate_command.h"
#include "supervisor/ws/configuration/configuration_reload_units_command.h"
#include "supervisor/ws/configuration/configuration_set_unit_id_command.h"
#include "supervisor/ws/configuration/configuration_start_command.h"
#include "supervisor/ws/configuration/configuration_unset_master_command.h"
#include "supervisor/ws/license_message_command.h"
#include "supervisor/ws/ws_message_parsers.h"

namespace qel::supervisor::ws {

namespace {

base::websocket::ServerOptions _ServerOptions(std::shared_ptr<base::StrangerBudget> budget) {
    base::websocket::ServerOptions options;
    // Refused before the handshake; the supervisor sets the pages' standings itself.
    options.budget = std::move(budget);
    options.maxMessageSize = SupervisorWebsocket::kMaxMessageSize;
    options.maxConnectionsPerAddress = SupervisorWebsocket::kMaxConnectionsPerAddress;
    // A page of another web site must not reach the unit's administration through the browser of
    // someone on the boat's network: browsers send their page's origin, other tools send none.
    options.acceptOrigin = base::websocket::IsSameUnitHostOrigin;
    return options;
}

// Whether a broadcast of `type` reaches pages that have not logged in: only what every page is sent
// when it connects, all that its log-in page shows. Task results, the network settings with the
// Wi-Fi keys, the modules' bootloader replies with their security, PUK and PIN codes, net-list
// status, licence texts and debug results go to logged-in pages only.
bool _ForPagesNotLoggedIn(uint8_t type) {
    switch (type) {
        case ClientStartUpMessage::kType:
        case AuthenticationModeMessage::kType:
        case ModeChangeMessage::kType:
        case GraphicsInfoMessage::kType:
        case PreviousGraphicsInfoMessage::kType:
        case UsbInfoMessage::kType:
        case LicenseManifestMessage::kType:
        case FirmwareInfoMessage::kType:
            return true;
        default:
            return false;
    }
}

std::shared_ptr<base::StrangerBudget> _Budget(std::shared_ptr<base::StrangerBudget> given,
                                              const base::StrangerBudget::Policy& policy) {
    return given ? std::move(given) : std::make_shared<base::StrangerBudget>(policy);
}

// The address and port of a peer, for log lines.
std::string _Peer(const Socket& socket) {
    return socket->RemoteAddress() + ":" + std::to_string(socket->RemotePort());
}

}  // namespace

SupervisorWebsocket::SupervisorWebsocket(std::shared_ptr<base::uv::Loop> loop, Options options)
    : _loop(std::move(loop)),
      _port(options.port),
      _connectionsBudget(_Budget(std::move(options.connectionsBudget), kConnectionsBudget)),
      _beforeLogInBudget(_Budget(std::move(options.beforeLogInBudget), kBeforeLogInBudget)),
      _server(options.server ? std::move(options.server)
                             : std::make_shared<base::websocket::Server>(_loop, _ServerOptions(_connectionsBudget))),
      _logInPolicy(options.logIn),
      _logInDeadline(options.logInDeadline) {}

SupervisorWebsocket::~SupervisorWebsocket() {
    if (_logInDeadlineTimer) {
        _logInDeadlineTimer->Close();
    }
}

void SupervisorWebsocket::Init(std::weak_ptr<Supervisor> supervisor, std::weak_ptr<usb::UsbHandler> usbHandler,
                               std::weak_ptr<ArveloConfigurationManager> configurationManager,
                               std::weak_ptr<qel::QelInternalApiClient> client) {
    _supervisor = std::move(supervisor);
    _usbHandler = std::move(usbHandler);
    _configurationManager = std::move(configurationManager);
    _client = std::move(client);
    _textParsingHandler = std::make_shared<TextParsingHandler>();
    _textCommandHandler = std::make_shared<TextCommandHandler>(_textParsingHandler);
    _binaryParsingHandler = std::make_shared<BinaryParsingHandler>();
    _binaryCommandHandler = std::make_shared<BinaryCommandHandler>(_binaryParsingHandler);
    _logInThrottle = std::make_unique<LoginThrottle>(
        _loop, [this](const WsRawMessage& raw) { return _CheckLogIn(raw); }, _logInPolicy, nullptr,
        [this](const WsRawMessage& raw) { _RefuseLogIn(raw); });
    _RegisterParsers();
    _RegisterCommands();
}

void SupervisorWebsocket::_RegisterParsers() {
    RegisterTextParsers(*_textParsingHandler);
    RegisterBinaryParsers(*_binaryParsingHandler);
}

void SupervisorWebsocket::_RegisterCommands() {
    // Messages sent by the supervisor only (and the binary acknowledgement) have no command; such
    // frames from a page are read and dropped unanswered.
    const std::shared_ptr<Supervisor> supervisor = _supervisor.lock();
    const std::string configurationDirectory = supervisor ? supervisor->GetConfigurationDirectory() : std::string();
    _textCommandHandler->RegisterCommand<AuthenticateCommand>(weak_from_this(), _supervisor);
    _textCommandHandler->RegisterCommand<AdminPasswordChangeCommand>(weak_from_this(), _supervisor);
    _textCommandHandler->RegisterCommand<ChangeWifiSettingsCommand>(weak_from_this(), _supervisor);
    _textCommandHandler->RegisterCommand<ResetGraphicsCommand>(weak_from_this(), _supervisor);
    _textCommandHandler->RegisterCommand<UsbUploadGraphicsCommand>(weak_from_this(), _supervisor);
    _textCommandHandler->RegisterCommand<FactoryResetCommand>(weak_from_this(), _supervisor);
    _textCommandHandler->RegisterCommand<LicenseMessageCommand>(weak_from_this(), _supervisor);
    _textCommandHandler->RegisterCommand<ConfigurationReloadUnitsCommand>(_configurationManager);
    _textCommandHandler->RegisterCommand<ConfigurationSetUnitIdCommand>(_client);
    _textCommandHandler->RegisterCommand<ConfigurationStartCommand>(weak_from_this(), _configurationManager,
                                                                    configurationDirectory);
    _textCommandHandler->RegisterCommand<ConfigurationUnsetMasterCommand>(_configurationManager);
    _textCommandHandler->RegisterCommand<BundleDebugPackageCommand>(weak_from_this(), _supervisor);
    _textCommandHandler->RegisterCommand<SetLogLevelCommand>(weak_from_this(), _supervisor);
    _textCommandHandler->RegisterCommand<ChangeEthernetSettingsCommand>(weak_from_this(), _supervisor);
    _binaryCommandHandler->RegisterCommand<BinaryUploadGraphicsCommand>(weak_from_this(), _supervisor);
    _binaryCommandHandler->RegisterCommand<BinaryUploadFirmwareCommand>(weak_from_this(), _supervisor);
    _binaryCommandHandler->RegisterCommand<BinaryUploadConfigurationCommand>(weak_from_this(), _supervisor);
}

bool SupervisorWebsocket::Start() {
    if (!Listen()) {
        return false;
    }
    _loop->Run();
    return true;
}

bool SupervisorWebsocket::Listen() {
    _server->OnConnection([this](const Socket& socket) { _OnConnection(socket); });
    _server->OnDisconnection(
        [this](const Socket& socket, uint16_t /*code*/, std::string_view /*reason*/) { _OnDisconnection(socket); });
    _server->OnMessage([this](const Socket& socket, std::string_view payload, base::websocket::Opcode opcode) {
        _OnMessage(socket, payload, opcode);
    });
    _server->StartAutoPing(std::chrono::milliseconds{kAutoPingIntervalMs});
    LOG(INFO) << "Websocket server started";
    if (!_server->Listen(_port)) {
        return false;
    }
    LOG(INFO) << "Websocket server listening on port " << _server->Port();
    return true;
}

uint16_t SupervisorWebsocket::Port() const {
    return _server->Port();
}

std::shared_ptr<WsClient> SupervisorWebsocket::FindClient(const Socket& socket) const {
    for (const std::shared_ptr<WsClient>& client : _clients) {
        if (client->socket == socket) {
            return client;
        }
    }
    return nullptr;
}

void SupervisorWebsocket::SendText(const WsClient& client, const std::string& text) const {
    if (!text.empty() && client.socket) {
        client.socket->Send(text, base::websocket::Opcode::Text);
    }
}

void SupervisorWebsocket::SendToClient(const WsRawMessage* raw, const WsClient* client) const {
    if (raw == nullptr || client == nullptr || !FindClient(client->socket)) {
        return;
    }
    SendText(*client, WsRawMessageToText(*raw));
}

void SupervisorWebsocket::Broadcast(const WsRawMessage* raw) const {
    if (raw == nullptr) {
        return;
    }
    const std::string text = WsRawMessageToText(*raw);
    // A copy: a send may end a connection, whose record then leaves the list.
    const std::vector<std::shared_ptr<WsClient>> clients = _clients;
    for (const std::shared_ptr<WsClient>& client : clients) {
        if (!client->authenticated && !_ForPagesNotLoggedIn(raw->type)) {
            continue;
        }
        SendText(*client, text);
    }
}

std::unique_ptr<CurrentNetworkSettingsMessage> SupervisorWebsocket::GetCurrentWifiSettingsMessage() const {
    const std::shared_ptr<Supervisor> supervisor = _supervisor.lock();
    if (!supervisor) {
        return nullptr;
    }
    CurrentNetworkSettings current;
    try {
        current = supervisor->GetNetworkSettings().ReadCurrentSettings();
    } catch (const std::exception& error) {
        LOG(ERROR) << "Current network settings not read: " << error.what();
        return nullptr;
    }
    auto message = std::make_unique<CurrentNetworkSettingsMessage>();
    message->wifiMode = current.wifiMode;
    message->clientSsid = current.clientSsid;
    message->clientKey = current.clientKey;
    message->clientSsidHidden = current.clientSsidHidden;
    message->hotspotSsid = current.hotspotSsid;
    message->hotspotKey = current.hotspotKey;
    message->ethernetIpAddress = current.ethernetIpAddress;
    message->wifiIpAddress = current.wifiIpAddress;
    message->ethernetMode = current.ethernetMode;
    message->xnet2Enabled = current.xnet2Enabled;
    return message;
}

std::unique_ptr<UsbInfoMessage> SupervisorWebsocket::CreateUsbInfoMessage() const {
    if (!_supervisor.lock()) {
        return nullptr;
    }
    const std::shared_ptr<usb::UsbHandler> usbHandler = _usbHandler.lock();
    const usb::UsbInfoValues values =
        usb::MakeUsbInfoValues(usbHandler ? usbHandler->LoadStatus() : usb::UsbStatus(), kImageVersion);
    auto message = std::make_unique<UsbInfoMessage>();
    for (size_t i = 0; i < values.size(); ++i) {
        message->values[i] = values[i].second;
    }
    return message;
}

void SupervisorWebsocket::BroadcastConfiguration(const nlohmann::json& payload) {
    Configuration message;
    message.configuration = payload;
    Broadcast(message);
}

void SupervisorWebsocket::BroadcastUnitInfo(const nlohmann::json& payload) {
    ConfigurationUnitInfoMessage message;
    message.unitInfo = payload;
    Broadcast(message);
}

void SupervisorWebsocket::BroadcastUsbInfo() {
    if (const std::unique_ptr<UsbInfoMessage> message = CreateUsbInfoMessage()) {
        Broadcast(*message);
    }
}

void SupervisorWebsocket::_OnConnection(const Socket& socket) {
    if (const size_t lines = _connectedLine.Add()) {
        LOG(INFO) << "Client connected: " << _Peer(socket) << " (" << lines << " connections since the last such line)";
    }
    const std::shared_ptr<Supervisor> supervisor = _supervisor.lock();
    auto client = std::make_shared<WsClient>();
    client->socket = socket;
    client->authenticated = !supervisor || supervisor->GetSupervisorSettings().Get(kAdminPasswordKey).empty();
    client->openAccess = client->authenticated;
    client->connectedAt = std::chrono::steady_clock::now();
    _clients.push_back(client);
    if (client->authenticated) {
        client->loggedInOnce = true;
    } else {
        // A page from where the right password was given lately gives way last.
        if (_logInThrottle && _logInThrottle->Known(socket->RemoteAddress())) {
            socket->SetStanding(base::websocket::IConnection::kStandingProven);
        }
        socket->SetMessageLimit(kMaxMessageSizeBeforeLogIn);
        // The page's deadline comes after those already waited for.
        if (!_logInDeadlineTimer || !_logInDeadlineTimer->Active()) {
            _CloseLateLogIns();
        }
    }
    _SendStartUpMessages(*client);
}

void SupervisorWebsocket::_LoggedInOnce(WsClient& client) const {
    if (!client.loggedInOnce) {
        client.loggedInOnce = true;
        client.socket->SetMessageLimit(kMaxMessageSize);
    }
}

void SupervisorWebsocket::_CloseLateLogIns() {
    if (_logInDeadline.count() <= 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    // A copy: a close removes the client's record.
    const std::vector<std::shared_ptr<WsClient>> clients = _clients;
    for (const std::shared_ptr<WsClient>& client : clients) {
        if (client->loggedInOnce) {
            continue;
        }
        const auto due = client->connectedAt + _logInDeadline;
        if (due <= now) {
            if (const size_t lines = _lateLogInLine.Add()) {
                LOG(INFO) << "Closing client " << _Peer(client->socket) << ": not logged in within "
                          << _logInDeadline.count() / 1000.0 << " s (" << lines
                          << " clients closed so since the last such line)";
            }
            client->socket->Close(kLogInTimedOutCode, kLogInTimedOutReason);
        } else if (!next || due < *next) {
            next = due;
        }
    }
    if (!next) {
        return;
    }
    if (!_logInDeadlineTimer) {
        _logInDeadlineTimer = _loop->Resource<base::uv::Timer>();
        if (!_logInDeadlineTimer) {
            LOG(ERROR) << "No timer for the log-in deadline; pages that do not log in are not closed";
            return;
        }
        _logInDeadlineTimer->OnTimer([this] { _CloseLateLogIns(); });
    }
    // Rounded up: the loop's timers may fire a little early by this clock.
    _logInDeadlineTimer->Start(std::chrono::ceil<std::chrono::milliseconds>(*next - now) + std::chrono::milliseconds{1});
}

void SupervisorWebsocket::_SendStartUpMessages(const WsClient& client) const {
    const std::shared_ptr<Supervisor> supervisor = _supervisor.lock();
    if (!supervisor) {
        return;
    }
    const base::ProductInfo& product = supervisor->GetProductInfo();

    ClientStartUpMessage startUp;
    startUp.hasUsb = product.featureUsb;
    startUp.hasWifi = product.featureWifi;
    startUp.hasFirmwareUpdate = product.featureFirmwareUpload;
    startUp.hasXnet = product.featureXnet;
    SendToClient(startUp, &client);

    AuthenticationModeMessage authentication;
    authentication.authenticated = client.authenticated;
    SendToClient(authentication, &client);

    ModeChangeMessage mode;
    mode.mode = static_cast<uint8_t>(supervisor->GetMode());
    SendToClient(mode, &client);

    GraphicsInfoMessage graphics;
    graphics.graphicsInfo = supervisor->GetGraphicsProjectInfo();
    SendToClient(graphics, &client);

    PreviousGraphicsInfoMessage previous;
    previous.previousGraphicsInfo = supervisor->GetPreviousGraphicsProjectInfo();
    SendToClient(previous, &client);

    if (client.authenticated) {
        _SendNetworkSettings(client);
    }
    if (const std::unique_ptr<UsbInfoMessage> usb = CreateUsbInfoMessage()) {
        SendToClient(*usb, &client);
    }
    LicenseManifestMessage licenses;
    licenses.licenseList = supervisor->GetLicenseInfo();
    SendToClient(licenses, &client);

    FirmwareInfoMessage firmware;
    firmware.currentFirmwareImageVersion = kImageVersion.ToString();
    firmware.currentApplicationSoftwareVersion = kApplicationSoftwareVersion.ToString();
    firmware.currentProtocolVersion = kProtocolVersion.ToString();
    firmware.modelName = product.name;
    firmware.supportedTargetPlatformVersion = std::to_string(kSupportedTargetPlatformMaximum.major);
    firmware.supportedTargetPlatformVersionMin = kSupportedTargetPlatformMinimum.ToString();
    firmware.supportedTargetPlatformVersionMax = kSupportedTargetPlatformMaximum.ToString();
    SendToClient(firmware, &client);
}

void SupervisorWebsocket::_SendNetworkSettings(const WsClient& client) const {
    if (const std::unique_ptr<CurrentNetworkSettingsMessage> settings = GetCurrentWifiSettingsMessage()) {
        SendToClient(*settings, &client);
    }
}

void SupervisorWebsocket::LogOutOpenAccessClients(const WsClient* keep) {
    // The page that set the password is the administrator's, as one that has logged in with it.
    if (keep != nullptr && keep->socket) {
        keep->socket->SetEvictable(false);
    }
    // A copy: a send may end a connection, whose record then leaves the list.
    const std::vector<std::shared_ptr<WsClient>> clients = _clients;
    for (const std::shared_ptr<WsClient>& client : clients) {
        if (client.get() == keep || !client->openAccess) {
            continue;
        }
        client->openAccess = false;
        if (!client->authenticated) {
            continue;
        }
        client->authenticated = false;
        LOG(INFO) << "Client " << client->socket->RemoteAddress() << ":" << client->socket->RemotePort()
                  << " was let in without a password and must now log in.";
        AuthenticationModeMessage loggedOut;
        loggedOut.authenticated = false;
        SendToClient(loggedOut, client.get());
    }
}

void SupervisorWebsocket::_OnDisconnection(const Socket& socket) {
    if (const size_t lines = _disconnectedLine.Add()) {
        LOG(INFO) << "Client disconnected: " << _Peer(socket) << " (" << lines
                  << " disconnections since the last such line)";
    }
    _clients.erase(std::remove_if(_clients.begin(), _clients.end(),
                                  [&socket](const std::shared_ptr<WsClient>& client) { return client->socket == socket; }),
                   _clients.end());
    if (_logInThrottle) {
        _logInThrottle->Forget(socket);
    }
    if (_clients.empty() && _noClientsLine.Add() > 0) {
        LOG(INFO) << "No subscriptions active";
    }
}

bool SupervisorWebsocket::_AdmitBeforeLogIn(const Socket& socket) {
    const base::StrangerBudget::Verdict verdict = _beforeLogInBudget->Take(socket->RemoteAddress());
    if (verdict == base::StrangerBudget::Verdict::Admitted) {
        return true;
    }
    socket->PauseReceiving(kRequestPause);
    if (const size_t lines = _budgetLine.Add()) {
        LOG(WARNING) << "Frames before log-in from " << socket->RemoteAddress() << " dropped: "
                     << (verdict == base::StrangerBudget::Verdict::AddressTooFast
                             ? "the address sends faster than its share"
                             : "the pages not logged in send more than the supervisor takes in all")
                     << "; " << lines << " dropped since the last such line";
    }
    return false;
}

void SupervisorWebsocket::_OnMessage(const Socket& socket, std::string_view payload, base::websocket::Opcode opcode) {
    if (!_textCommandHandler) {
        return;
    }
    // Before anything is done with it, a frame of a page that has not logged in takes its unit.
    const std::shared_ptr<WsClient> client = FindClient(socket);
    if (client && !client->authenticated && !_AdmitBeforeLogIn(socket)) {
        return;
    }
    if (opcode == base::websocket::Opcode::Text) {
        _OnText(socket, payload);
    } else if (opcode == base::websocket::Opcode::Binary) {
        _OnBinary(socket, payload);
    }
}

bool SupervisorWebsocket::_MayDispatch(const WsClient& client, bool isLogIn) const {
    if (client.authenticated || isLogIn) {
        return true;
    }
    if (const size_t lines = _refusedLine.Add()) {
        LOG(WARNING) << "Refusing a message from a client that has not logged in: " << _Peer(client.socket) << " ("
                     << lines << " refused since the last such line)";
    }
    AuthenticationModeMessage refusal;
    refusal.authenticated = false;
    SendToClient(refusal, &client);
    return false;
}

void SupervisorWebsocket::_OnText(const Socket& socket, std::string_view payload) {
    std::optional<nlohmann::json> value = ParseFrameText(payload, &_droppedFrameLine);
    // The masked copy is made only for a log line that is written.
    if (core::LoggerConfigurator::IsLevelEnabled(el::Level::Debug)) {
        if (value) {
            LOG(DEBUG) << "Incoming TEXT: " << MaskedFrameText(*value);
        } else {
            LOG(DEBUG) << "Incoming TEXT: <" << payload.size() << " bytes>";
        }
    }
    const std::shared_ptr<WsClient> client = FindClient(socket);
    if (!client || !value) {
        return;
    }
    WsRawMessage raw;
    raw.client = socket;
    if (!WsRawMessageFromJson(raw, std::move(*value), &_droppedFrameLine)) {
        return;
    }
    const bool isLogIn = raw.type == AuthenticateMessage::kType;
    if (!isLogIn && !_requests.Admit(*socket)) {
        return;
    }
    if (!_MayDispatch(*client, isLogIn)) {
        return;
    }
    if (isLogIn) {
        // A log-in without a user name and a password is dropped here, before it takes a turn.
        const auto username = raw.payload.find("username");
        const auto password = raw.payload.find("password");
        if (username == raw.payload.end() || !username->is_string() || password == raw.payload.end() ||
            !password->is_string()) {
            if (const size_t lines = _badLogInLine.Add()) {
                LOG(WARNING) << "Dropping a log-in without a user name and a password from " << _Peer(socket) << " ("
                             << lines << " dropped since the last such line)";
            }
            return;
        }
        _logInThrottle->Submit(raw);
        return;
    }
    _textCommandHandler->HandleMessage(raw);
}

bool SupervisorWebsocket::_CheckLogIn(const WsRawMessage& raw) {
    const std::shared_ptr<WsClient> client = FindClient(raw.client);
    if (!client) {
        return false;
    }
    const bool wasAuthenticated = client->authenticated;
    _textCommandHandler->HandleMessage(raw);
    // A first successful log-in opens the network settings to the client, and keeps its connection
    // when the server makes room for newcomers (pages that have not logged in may give way).
    if (!wasAuthenticated && client->authenticated && FindClient(raw.client)) {
        _LoggedInOnce(*client);
        client->socket->SetEvictable(false);
        // Proven: the administrator's address weighs less in the pool for it, so that a page he
        // opens beside it does not give way before strangers' pages.
        client->socket->SetStanding(base::websocket::IConnection::kStandingProven);
        _SendNetworkSettings(*client);
    }
    if (client->authenticated && !client->openAccess) {
        // The right password: its address is the administrator's for both budgets.
        _connectionsBudget->Prove(raw.client->RemoteAddress());
        _beforeLogInBudget->Prove(raw.client->RemoteAddress());
    }
    return client->authenticated;
}

void SupervisorWebsocket::_RefuseLogIn(const WsRawMessage& raw) const {
    const std::shared_ptr<WsClient> client = FindClient(raw.client);
    if (!client) {
        return;
    }
    // As a wrong password is answered: the page shows its log-in form again.
    InfoMessage info;
    info.infoCode = info_code::kLoginRefused;
    SendToClient(info, client.get());
    AuthenticationModeMessage mode;
    mode.authenticated = client->authenticated;
    SendToClient(mode, client.get());
}

void SupervisorWebsocket::_OnBinary(const Socket& socket, std::string_view payload) {
    LOG(DEBUG) << "Incoming BINARY";
    if (payload.empty()) {
        return;
    }
    const std::shared_ptr<WsClient> client = FindClient(socket);
    if (!client || !_requests.Admit(*socket) || !_MayDispatch(*client, false)) {
        return;
    }
    WsBinaryRawMessage raw(std::vector<uint8_t>(payload.begin(), payload.end()), socket);
    _binaryCommandHandler->HandleMessage(raw);
}

}  // namespace qel::supervisor::ws
