/*
 * Passes an adapter's messages to the weakly held gateway and remembers the last request id.
 */
#include "core/gateway/iqel_core_api_adapter.h"

#include <easylogging++.h>

#include "core/gateway/iqel_core_gateway.h"

namespace qel::core::gateway {

IQelCoreApiAdapter::IQelCoreApiAdapter(std::weak_ptr<IQelCoreGateway> gateway) : _gateway(std::move(gateway)) {
    LOG(DEBUG) << "Construction Core Api Consumer";
}

base::gateway::TypeNameSet IQelCoreApiAdapter::GetMessageTypes() const {
    return _messageTypes;
}

std::string IQelCoreApiAdapter::GetLastRequestId() const {
    std::lock_guard<std::mutex> lock(_sendMutex);
    return _lastRequestId;
}

void IQelCoreApiAdapter::SendToCore(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) {
    // Held through the gateway call, so sends from one adapter run one at a time. The mutex is not
    // recursive: ReceiveFromAdapter must not call back into SendToCore or GetLastRequestId on this
    // thread.
    std::lock_guard<std::mutex> lock(_sendMutex);
    if (message) {
        _lastRequestId = message->requestId;
    }
    const std::shared_ptr<IQelCoreGateway> gateway = _gateway.lock();
    if (!gateway) {
        return;
    }
    gateway->ReceiveFromAdapter(std::move(message), weak_from_this());
}

}  // namespace qel::core::gateway
