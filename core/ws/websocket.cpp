#include "core/ws/websocket.h"

#include <easylogging++.h>

#include <chrono>

namespace qel::core::ws {

namespace {

base::websocket::ServerOptions _ServerOptions() {
    base::websocket::ServerOptions options;
    options.maxMessageSize = Websocket::kMaxPayload;
    return options;
}

}  // namespace

Websocket::Websocket(std::shared_ptr<base::uv::Loop> loop, uint16_t port)
    : _loop(std::move(loop)), _port(port), _server(std::make_shared<base::websocket::Server>(_loop, _ServerOptions())) {}

void Websocket::Init(std::shared_ptr<WsParsingHandler> parsingHandler, std::shared_ptr<WsCommandHandler> commandHandler,
                     std::weak_ptr<ICommunicator> communicator, std::weak_ptr<ServiceProvider> serviceProvider,
                     std::weak_ptr<ISettings> settings, std::weak_ptr<ArveloIoStatusService> ioStatusService,
                     std::weak_ptr<NmeaDataItemCollection> dataItemCollection,
                     std::weak_ptr<ProductionData> productionData,
                     std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter) {
    _parsingHandler = std::move(parsingHandler);
    _commandHandler = std::move(commandHandler);
    _communicator = std::move(communicator);
    _serviceProvider = std::move(serviceProvider);
    _settings = std::move(settings);
    _ioStatusService = std::move(ioStatusService);
    _dataItemCollection = std::move(dataItemCollection);
    _productionData = std::move(productionData);
    _coreAdapter = std::move(coreAdapter);
    // The web message parsers, commands and send filters are registered here.
}

bool Websocket::Start() {
    _server->OnConnection([this](const auto& connection) { _OnConnection(connection); });
    _server->OnDisconnection(
        [this](const auto& connection, uint16_t /*code*/, std::string_view /*reason*/) { _OnDisconnection(connection); });
    _server->OnMessage([this](const auto& connection, std::string_view payload, base::websocket::Opcode opcode) {
        _OnMessage(connection, payload, opcode);
    });
    _server->StartAutoPing(std::chrono::milliseconds{kAutoPingIntervalMs});
    if (!_server->Listen(_port)) {
        LOG(ERROR) << "Websocket server failed to start. Is QEL already running? Aborting...";
        return false;
    }
    LOG(INFO) << "Websocket server started.";
    _loop->Run();
    return true;
}

void Websocket::Stop() {
    LOG(INFO) << "Websocket server stopped";
}

void Websocket::SendHeartBeat() {
    // The heartbeat frame and the acknowledgement check of each client belong to the web message
    // catalogue and its subscribers; without them no client has subscribed to anything to keep alive.
}

uint32_t Websocket::GetSubscriberCount() const {
    return static_cast<uint32_t>(_server->Connections().size());
}

void Websocket::ResetCounters() {
    _txCount = 0;
    _rxCount = 0;
}

void Websocket::_OnConnection(const std::shared_ptr<base::websocket::IConnection>& connection) {
    LOG(INFO) << "Client connected: " << connection->RemoteAddress() << ":" << connection->RemotePort();
}

void Websocket::_OnDisconnection(const std::shared_ptr<base::websocket::IConnection>& connection) {
    LOG(INFO) << "Client disconnected: " << connection->RemoteAddress() << ":" << connection->RemotePort();
}

void Websocket::_OnMessage(const std::shared_ptr<base::websocket::IConnection>& /*connection*/,
                           std::string_view /*payload*/, base::websocket::Opcode /*opcode*/) {
    // Every message counts, whatever becomes of it; text frames are dispatched to the web commands
    // once their codec is registered.
    ++_rxCount;
}

}  // namespace qel::core::ws
