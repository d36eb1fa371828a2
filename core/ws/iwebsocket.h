// The web clients' server as the rest of the daemon sees it: the core drives its lifecycle, the
// heartbeat and the statistics; the settings store, the web-side gateway processors, the
// input/output status service and the web commands send messages to the pages through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/message_command_handler.h"
#include "base/message_parsing_handler.h"
#include "core/ws/subscriber.h"
#include "core/ws/ws_base_message.h"
#include "core/ws/ws_raw_message.h"

namespace qel::base::websocket {
class IConnection;
}  // namespace qel::base::websocket

namespace qel::core {
class ICommunicator;
class ISettings;
class INmeaDataItemCollection;
class ProductionData;
class ServiceProvider;
namespace gateway {
class IQelCoreApiAdapter;
}  // namespace gateway
}  // namespace qel::core

namespace qel::core::ws {

class IArveloIoStatusService;

using WsParsingHandler = base::MessageParsingHandler<WsRawMessage>;
using WsCommandHandler = base::MessageCommandHandler<WsRawMessage>;
using SubscriberList = std::vector<std::shared_ptr<Subscriber>>;

class IWebsocket : public std::enable_shared_from_this<IWebsocket> {
public:
    virtual ~IWebsocket() = default;

    // Keeps the web registries and the collaborators of the web commands, registers the web parsers
    // into `parsingHandler` and the web commands into `commandHandler`, and installs the send
    // filters. Called once, before Start.
    virtual void Init(std::shared_ptr<WsParsingHandler> parsingHandler, std::shared_ptr<WsCommandHandler> commandHandler,
                      std::weak_ptr<ICommunicator> communicator, std::weak_ptr<ServiceProvider> serviceProvider,
                      std::weak_ptr<ISettings> settings, std::weak_ptr<IArveloIoStatusService> ioStatusService,
                      std::weak_ptr<INmeaDataItemCollection> dataItemCollection,
                      std::weak_ptr<ProductionData> productionData,
                      std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter) = 0;
    // Listens and runs the loop until it is stopped: true then. False at once, logged, when the
    // port cannot be listened on.
    virtual bool Start() = 0;
    // Only logs; the loop ends because the core stops it.
    virtual void Stop() = 0;
    // The data-item collection sends its match table and then its device list to every client.
    virtual void SendNmeaDataItemInfo() = 0;
    // How often the core calls SendHeartBeat.
    static constexpr int kHeartBeatMs = 4000;
    // The application-level keep-alive: a heartbeat to every client, then every client whose last
    // acknowledgement is more than 10 s old is closed with code 1000. The 10 s are of the time
    // the daemon ran: a stretch in which it stood still (the heartbeat more than two periods late)
    // is nobody's silence.
    virtual void SendHeartBeat() = 0;
    // Text frames sent (one per recipient) and messages received since the last ResetCounters.
    virtual uint32_t GetTxCount() const = 0;
    virtual uint32_t GetRxCount() const = 0;
    // Connected web clients.
    virtual uint32_t GetSubscriberCount() const = 0;
    virtual void ResetCounters() = 0;
    // Sends `raw` (the raw form of `message`) as one text frame to `target`, or to every subscriber
    // when `target` is empty; each recipient only when the send filters let `message` through to it.
    // A raw message that cannot be written as text is not sent.
    virtual void Send(const WsRawMessage& raw, const WsBaseMessage& message,
                      std::shared_ptr<Subscriber> target = nullptr) = 0;

    // Builds the raw message with the parser of TMessage and sends it as Send does. Nothing is sent
    // without a parsing handler (before Init) or without a parser for TMessage (logged at debug
    // level). The first form releases `message` afterwards.
    template <typename TMessage>
    void SendMessage(std::unique_ptr<TMessage>& message, std::shared_ptr<Subscriber> target = nullptr) {
        if (message) {
            SendMessage(*message, std::move(target));
        }
        message.reset();
    }
    template <typename TMessage>
    void SendMessage(const TMessage& message, std::shared_ptr<Subscriber> target = nullptr) {
        if (!_parsingHandler) {
            return;
        }
        const std::unique_ptr<WsRawMessage> raw = _parsingHandler->template GetRawMessage<TMessage>(message);
        if (raw) {
            Send(*raw, message, std::move(target));
        }
    }

    // The connected clients in connection order. The web commands keep a reference to the list and
    // change the subscriptions and acknowledgement times of its entries; only the server adds and
    // removes entries.
    SubscriberList& GetSubscribers() { return _subscribers; }
    const SubscriberList& GetSubscribers() const { return _subscribers; }
    // The subscriber of a connection or with a client id; null when there is none.
    std::shared_ptr<Subscriber> FindSubscriber(const std::shared_ptr<base::websocket::IConnection>& socket) const {
        for (const std::shared_ptr<Subscriber>& subscriber : _subscribers) {
            if (socket && subscriber->socket == socket) {
                return subscriber;
            }
        }
        return nullptr;
    }
    std::shared_ptr<Subscriber> FindSubscriber(const std::string& clientId) const {
        for (const std::shared_ptr<Subscriber>& subscriber : _subscribers) {
            if (subscriber->clientId == clientId) {
                return subscriber;
            }
        }
        return nullptr;
    }

    // The bus's service provider as last reported by the service-provider heartbeat processor:
    // unit byte, configuration checksum, and whether the service is available. A client connecting
    // while it is available makes the server send the provider heartbeat to every client.
    void SetProviderStatus(uint8_t unit, uint32_t checksum, bool available) {
        _providerUnit = unit;
        _providerChecksum = checksum;
        _providerAvailable = available;
    }
    uint8_t GetProviderUnit() const { return _providerUnit; }
    uint32_t GetProviderChecksum() const { return _providerChecksum; }
    bool IsProviderAvailable() const { return _providerAvailable; }

    // The registries given to Init; null before.
    std::shared_ptr<WsParsingHandler> GetParsingHandler() const { return _parsingHandler; }
    std::shared_ptr<WsCommandHandler> GetCommandHandler() const { return _commandHandler; }

protected:
    uint8_t _providerUnit = 0;
    uint32_t _providerChecksum = 0;
    bool _providerAvailable = false;
    std::shared_ptr<WsParsingHandler> _parsingHandler;
    std::shared_ptr<WsCommandHandler> _commandHandler;
    SubscriberList _subscribers;
};

}  // namespace qel::core::ws
