// The WebSocket server of the graphics package's pages, on port 3000. Its Start runs the daemon's
// main loop.
#pragma once

#include <cstdint>
#include <memory>

#include "base/message_command_handler.h"
#include "base/message_parsing_handler.h"
#include "base/uv/loop.h"
#include "base/websocket/server.h"

namespace qel::core {
class ICommunicator;
class ISettings;
class NmeaDataItemCollection;
class ProductionData;
class ServiceProvider;
namespace gateway {
class IQelCoreApiAdapter;
}  // namespace gateway
}  // namespace qel::core

namespace qel::core::ws {

class ArveloIoStatusService;
class WsRawMessage;

using WsParsingHandler = base::MessageParsingHandler<WsRawMessage>;
using WsCommandHandler = base::MessageCommandHandler<WsRawMessage>;

class IWebsocket : public std::enable_shared_from_this<IWebsocket> {
public:
    virtual ~IWebsocket() = default;

    // Keeps the web registries and the collaborators of the web commands.
    virtual void Init(std::shared_ptr<WsParsingHandler> parsingHandler, std::shared_ptr<WsCommandHandler> commandHandler,
                      std::weak_ptr<ICommunicator> communicator, std::weak_ptr<ServiceProvider> serviceProvider,
                      std::weak_ptr<ISettings> settings, std::weak_ptr<ArveloIoStatusService> ioStatusService,
                      std::weak_ptr<NmeaDataItemCollection> dataItemCollection,
                      std::weak_ptr<ProductionData> productionData,
                      std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter) = 0;
    // Listens and runs the loop until it is stopped: true then. False at once, logged, when the
    // port cannot be listened on.
    virtual bool Start() = 0;
    virtual void Stop() = 0;
    // The application-level keep-alive of the web clients.
    virtual void SendHeartBeat() = 0;
    // Text frames sent and messages received since the last ResetCounters.
    virtual uint32_t GetTxCount() const = 0;
    virtual uint32_t GetRxCount() const = 0;
    // Connected web clients.
    virtual uint32_t GetSubscriberCount() const = 0;
    virtual void ResetCounters() = 0;
};

class Websocket : public IWebsocket {
public:
    static constexpr uint16_t kPort = 3000;
    static constexpr int kAutoPingIntervalMs = 2000;
    static constexpr size_t kMaxPayload = 16777216;

    // The server is built on `loop` (the daemon's default loop); `port` 0 picks a free one.
    explicit Websocket(std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::GetDefault(), uint16_t port = kPort);

    void Init(std::shared_ptr<WsParsingHandler> parsingHandler, std::shared_ptr<WsCommandHandler> commandHandler,
              std::weak_ptr<ICommunicator> communicator, std::weak_ptr<ServiceProvider> serviceProvider,
              std::weak_ptr<ISettings> settings, std::weak_ptr<ArveloIoStatusService> ioStatusService,
              std::weak_ptr<NmeaDataItemCollection> dataItemCollection, std::weak_ptr<ProductionData> productionData,
              std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter) override;
    bool Start() override;
    // Only logs: the loop ends because the core stops it, and the connections end with the process.
    void Stop() override;
    void SendHeartBeat() override;
    uint32_t GetTxCount() const override { return _txCount; }
    uint32_t GetRxCount() const override { return _rxCount; }
    uint32_t GetSubscriberCount() const override;
    void ResetCounters() override;

    // The port listened on; 0 before Start.
    uint16_t Port() const { return _server->Port(); }

private:
    void _OnConnection(const std::shared_ptr<base::websocket::IConnection>& connection);
    void _OnDisconnection(const std::shared_ptr<base::websocket::IConnection>& connection);
    void _OnMessage(const std::shared_ptr<base::websocket::IConnection>& connection, std::string_view payload,
                    base::websocket::Opcode opcode);

    std::shared_ptr<base::uv::Loop> _loop;
    uint16_t _port;
    std::shared_ptr<base::websocket::Server> _server;

    std::shared_ptr<WsParsingHandler> _parsingHandler;
    std::shared_ptr<WsCommandHandler> _commandHandler;
    std::weak_ptr<ISettings> _settings;
    std::weak_ptr<ICommunicator> _communicator;
    std::weak_ptr<ServiceProvider> _serviceProvider;
    std::weak_ptr<ArveloIoStatusService> _ioStatusService;
    std::weak_ptr<NmeaDataItemCollection> _dataItemCollection;
    std::weak_ptr<ProductionData> _productionData;
    std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> _coreAdapter;

    uint32_t _txCount = 0;
    uint32_t _rxCount = 0;
};

}  // namespace qel::core::ws
