// The common part of the gateway's adapters: what every side of the daemon uses to post messages
// to the core and to receive the core's messages of the types it accepts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/gateway/iqel_core_message.h"
#include "base/gateway/type_name.h"

namespace qel::core::gateway {

class IQelCoreGateway;

// Adapter ids: every routed message carries the id of the adapter that posted it.
inline constexpr uint8_t kPublicGrpcAdapterId = 0;
inline constexpr uint8_t kInternalGrpcAdapterId = 1;
inline constexpr uint8_t kN2kAdapterId = 3;
inline constexpr uint8_t kWebsocketAdapterId = 5;

class IQelCoreApiAdapter : public std::enable_shared_from_this<IQelCoreApiAdapter> {
public:
    explicit IQelCoreApiAdapter(std::weak_ptr<IQelCoreGateway> gateway);
    virtual ~IQelCoreApiAdapter() = default;
    IQelCoreApiAdapter(const IQelCoreApiAdapter&) = delete;
    IQelCoreApiAdapter& operator=(const IQelCoreApiAdapter&) = delete;

    // A message of an accepted type, from the core (loop thread).
    virtual void Receive(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) = 0;
    virtual base::gateway::TypeNameSet GetMessageTypes() const;
    virtual std::string GetLastRequestId() const;
    // Posts a message to the core; the core routes it at its next message-management round.
    virtual void SendToCore(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message);

    uint8_t GetAdapterId() const { return _adapterId; }
    bool AcceptsType(base::gateway::TypeName type) const { return _messageTypes.count(type) != 0; }

protected:
    void _AddMessageType(base::gateway::TypeName type) { _messageTypes.insert(type); }
    template <typename TMessage>
    void _AddMessageType() {
        _AddMessageType(base::gateway::TypeNameOf<TMessage>());
    }

    uint8_t _adapterId = 0;
    mutable std::mutex _sendMutex;
    std::string _lastRequestId;
    std::weak_ptr<IQelCoreGateway> _gateway;
    base::gateway::TypeNameSet _messageTypes;
};

}  // namespace qel::core::gateway
