// The WebSocket server of the graphics package's pages, on port 3000 (plain WebSocket, no log-in:
// the pages connect without one). Keeps one Subscriber per connected page, dispatches what the pages
// send to the web commands, sends the daemon's web messages through the per-client send filters and
// runs the application-level keep-alive. Its Start runs the daemon's main loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/isystem_time.h"
#include "base/log_throttle.h"
#include "base/running_clock.h"
#include "base/stranger_budget.h"
#include "base/uv/loop.h"
#include "base/websocket/iserver.h"
#include "base/websocket/request_rate.h"
#include "core/ws/imessage_filter_rule.h"
#include "core/ws/iwebsocket.h"
#include "core/ws/message_filter_key.h"

namespace qel::core::ws {

class Websocket : public IWebsocket {
public:
    static constexpr uint16_t kPort = 3000;
    static constexpr int kAutoPingIntervalMs = 2000;
    static constexpr size_t kMaxPayload = 16777216;
    // A client whose last acknowledgement is strictly older than this is closed at the next
    // heartbeat.
    static constexpr int64_t kAckTimeoutMs = 10000;
    // Requests of the pages of one peer address (every frame dispatched but an acknowledgement):
    // a request may make the daemon answer every page, ask the core or write to the bus, so past
    // this rate (after a burst) they are dropped, and one page cannot take the loop or fill the
    // other pages' send queues.
    static constexpr double kRequestsPerSecond = 25;
    static constexpr double kRequestBurst = 50;
    static constexpr size_t kRequestAddressesKept = 1024;
    // A page whose request was dropped is not read for this long: what it sends meanwhile waits in
    // its socket and costs the daemon nothing (well below the transport's ping interval).
    static constexpr std::chrono::milliseconds kRequestPause{500};
    // A page open this long that answered every ping meanwhile has proven itself: it gives way last
    // when sockets or connections run short, and its address is proven in the connections budget.
    static constexpr std::chrono::milliseconds kProvenAfter{6000};
    // Lines that a page can make repeat at will (connections opened and closed, requests refused)
    // are written at most once per this period, each counting the events it stands for.
    static constexpr std::chrono::seconds kRepeatedLinePeriod{10};

    struct Options {
        // 0 picks a free port (see Port).
        uint16_t port = kPort;
        // Empty: every interface; otherwise a numeric address or an interface name.
        std::string host;
        // The plain clock under the connection times and the acknowledgement check (which leave
        // out the time the daemon stood still); the steady clock when null.
        std::shared_ptr<base::ISystemTime> clock;
        // The transport; a server on the loop when null.
        std::shared_ptr<base::websocket::IServer> server;
        // The daemon's budget of new connections, shared with its other ports: every socket accepted
        // takes a unit with its address before its handshake (used by the server made here; null:
        // none).
        std::shared_ptr<base::StrangerBudget> connections;
        // The daemon's budget of page requests that go to every page or to the bus
        // (ReachesEveryPageOrTheBus): each takes a unit with its page's address before it is
        // executed, and is dropped when refused. Null: none.
        std::shared_ptr<base::StrangerBudget> broadcasts;
    };

    // The server is built on `loop` (the daemon's default loop); `port` 0 picks a free one.
    explicit Websocket(std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::GetDefault(), uint16_t port = kPort);
    Websocket(std::shared_ptr<base::uv::Loop> loop, Options options);

    void Init(std::shared_ptr<WsParsingHandler> parsingHandler, std::shared_ptr<WsCommandHandler> commandHandler,
              std::weak_ptr<ICommunicator> communicator, std::weak_ptr<ServiceProvider> serviceProvider,
              std::weak_ptr<ISettings> settings, std::weak_ptr<IArveloIoStatusService> ioStatusService,
              std::weak_ptr<INmeaDataItemCollection> dataItemCollection, std::weak_ptr<ProductionData> productionData,
              std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter) override;
    bool Start() override;
    // Only logs: the loop ends because the core stops it, and the connections end with the process.
    void Stop() override;
    void SendNmeaDataItemInfo() override;
    void SendHeartBeat() override;
    uint32_t GetTxCount() const override { return _txCount; }
    uint32_t GetRxCount() const override { return _rxCount; }
    uint32_t GetSubscriberCount() const override { return static_cast<uint32_t>(_subscribers.size()); }
    void ResetCounters() override;
    void Send(const WsRawMessage& raw, const WsBaseMessage& message,
              std::shared_ptr<Subscriber> target = nullptr) override;

    // Whether the send filters let `message` (whose raw form is `raw`) through to `subscriber`: the
    // rule of the raw type and command, else the rule of the raw type for any command; a message
    // without a rule goes to everyone.
    bool IsMessageAllowed(const WsRawMessage& raw, const WsBaseMessage& message, const Subscriber& subscriber) const;

    // The port listened on; 0 before Start.
    uint16_t Port() const { return _server->Port(); }

private:
    void _RegisterParsers();
    void _RegisterCommands();

    void _OnConnection(const std::shared_ptr<base::websocket::IConnection>& connection);
    void _OnDisconnection(const std::shared_ptr<base::websocket::IConnection>& connection);
    void _OnMessage(const std::shared_ptr<base::websocket::IConnection>& connection, std::string_view payload,
                    base::websocket::Opcode opcode);

    std::shared_ptr<base::uv::Loop> _loop;
    uint16_t _port;
    std::string _host;
    std::shared_ptr<base::RunningClock> _clock;  // observed by SendHeartBeat
    std::shared_ptr<base::websocket::IServer> _server;

    std::weak_ptr<ISettings> _settings;
    std::weak_ptr<ICommunicator> _communicator;
    std::weak_ptr<ServiceProvider> _serviceProvider;
    std::map<MessageFilterKey, std::shared_ptr<IMessageFilterRule>> _rules;
    std::weak_ptr<IArveloIoStatusService> _ioStatusService;
    std::weak_ptr<INmeaDataItemCollection> _dataItemCollection;
    std::weak_ptr<ProductionData> _productionData;
    std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> _coreAdapter;

    base::websocket::RequestRate _requests{
        "Page requests", {kRequestsPerSecond, kRequestBurst, kRequestAddressesKept, kRequestPause}};
    std::shared_ptr<base::StrangerBudget> _broadcasts;

    base::LogThrottle _connectedLines{kRepeatedLinePeriod};
    base::LogThrottle _disconnectedLines{kRepeatedLinePeriod};
    base::LogThrottle _noSubscriptionLines{kRepeatedLinePeriod};
    base::LogThrottle _broadcastRefusedLines{kRepeatedLinePeriod};
    RefusedFrameLines _refusedFrameLines{kRepeatedLinePeriod};

    uint32_t _txCount = 0;
    uint32_t _rxCount = 0;

    // Client ids are the decimal text of this counter after an increment; never reused.
    static std::atomic<uint64_t> _clientCounter;
};

}  // namespace qel::core::ws
