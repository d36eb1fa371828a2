// The bus interface: what the core, the bus commands, the bus-side processors and the web side hold
// of the NMEA 2000 link layer. Typed messages are turned into raw ones through the bus parser
// registry and sent at once (Send) or paced by group (Queue).
#pragma once

#include "base/mangled_type_name.h"
#include "base/message_command_handler.h"
#include "base/message_parsing_handler.h"
#include "core/n2k/can_raw_message.h"
#include "n2k/core/paced_queue.h"

#include <easylogging++.h>

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

namespace qel::base {
struct ProductInfo;
}  // namespace qel::base

namespace qel::core {

class ServiceProvider;
class ProductionData;

class ICommunicator {
public:
    using ParsingHandler = base::MessageParsingHandler<n2k::CanRawMessage>;
    using CommandHandler = base::MessageCommandHandler<n2k::CanRawMessage>;

    virtual ~ICommunicator() = default;

    // Starts the link on the interface (empty: "can0"); keeps the registries and collaborators.
    // Implementations set _parsingHandler here; until then Send and Queue drop silently.
    virtual void Init(const std::string& interfaceName, std::weak_ptr<ParsingHandler> parsingHandler,
                      std::weak_ptr<CommandHandler> commandHandler, std::weak_ptr<ServiceProvider> serviceProvider,
                      std::weak_ptr<ProductionData> productionData, const base::ProductInfo& productInfo) = 0;
    virtual void Stop() = 0;
    // Queues the message for transmission after those given earlier and counts it as sent.
    virtual void SendRawMessage(std::unique_ptr<n2k::CanRawMessage> message) = 0;
    virtual std::shared_ptr<PacedQueue> GetPacedQueue() = 0;
    virtual uint8_t GetSourceAddress() const = 0;
    // The node's own ISO NAME as a number (its 8 wire bytes read little-endian), as it claims it now.
    virtual uint64_t GetIsoName() const = 0;
    virtual uint32_t GetRxFrameCount() const = 0;
    virtual uint32_t GetTxFrameCount() const = 0;
    virtual uint32_t GetTxQueueSize() const = 0;
    virtual uint32_t GetRxQueueSize() const = 0;
    virtual uint32_t GetSentMessageCount() const = 0;
    virtual uint32_t GetQueuedMessageCount() const = 0;
    virtual bool IsAddressClaimed() const = 0;
    // Zeroes the sent and queued message counters.
    virtual void ResetMessageCounters() = 0;

    // Builds the raw message with the newest parser of TMessage under its PGN and sends it at once.
    template <typename TMessage>
    void Send(std::unique_ptr<TMessage> message) {
        std::unique_ptr<n2k::CanRawMessage> raw = _BuildRawMessage(message);
        if (raw) {
            SendRawMessage(std::move(raw));
        }
    }

    // Builds the raw message like Send and pushes it into the paced queue under group and key.
    template <typename TMessage>
    void Queue(uint32_t groupId, uint32_t key, std::unique_ptr<TMessage> message) {
        std::unique_ptr<n2k::CanRawMessage> raw = _BuildRawMessage(message);
        if (!raw) {
            return;
        }
        if (const std::shared_ptr<PacedQueue> queue = GetPacedQueue()) {
            queue->Push(groupId, key, std::move(raw));
        }
    }

protected:
    std::weak_ptr<ParsingHandler> _parsingHandler;

private:
    // Null without a log while there is no parser registry; null with an error log when no raw
    // message results.
    template <typename TMessage>
    std::unique_ptr<n2k::CanRawMessage> _BuildRawMessage(const std::unique_ptr<TMessage>& message) {
        const std::shared_ptr<ParsingHandler> handler = _parsingHandler.lock();
        if (!handler) {
            return nullptr;
        }
        std::unique_ptr<n2k::CanRawMessage> raw;
        if (message) {
            raw = handler->template GetRawMessage<TMessage>(*message);
        }
        if (!raw) {
            LOG(ERROR) << "GetRawMessage failed when sending message. Typeid:"
                       << base::MangledTypeName(typeid(std::unique_ptr<TMessage>));
        }
        return raw;
    }
};

}  // namespace qel::core
