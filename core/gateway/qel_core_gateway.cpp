/*
 * Carries messages between the adapters and the core message manager in two separate halves.
 * Incoming messages are wrapped in an envelope stamped with the sender's adapter id and queued at
 * the manager; RunFifo later drains the manager's outgoing queue and offers each envelope to the
 * adapters. The manager is held weakly, so while none is set or alive, incoming messages are
 * dropped and RunFifo does nothing.
 */
#include "core/gateway/qel_core_gateway.h"

#include <easylogging++.h>

#include <exception>

#include "core/icore_message_manager.h"

namespace qel::core::gateway {

void QelCoreGateway::ReceiveFromAdapter(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message,
                                        std::weak_ptr<IQelCoreApiAdapter> adapter) {
    if (!message) {
        return;
    }
    const std::shared_ptr<IQelCoreApiAdapter> origin = adapter.lock();
    // An adapter that is already gone yields id 0, the same origin as a message posted by a core
    // component.
    const uint8_t originId = origin ? origin->GetAdapterId() : 0;
    auto envelope = std::make_shared<QelCoreGatewayInternalMessage>(originId, std::move(message));
    if (const std::shared_ptr<ICoreMessageManager> manager = _coreMessageManager.lock()) {
        manager->AddIncomingMessage(envelope);
    }
}

void QelCoreGateway::SetCoreMessageManager(std::shared_ptr<ICoreMessageManager> manager) {
    _coreMessageManager = manager;
}

void QelCoreGateway::AddAdapter(std::shared_ptr<IQelCoreApiAdapter> adapter) {
    if (adapter) {
        _adapters.push_back(std::move(adapter));
    }
}

void QelCoreGateway::Echo() {
    LOG(DEBUG) << "QelCoreGateway";
}

void QelCoreGateway::RunFifo() {
    LOG(DEBUG) << "QelCoreGateway::RunFifo";
    const std::shared_ptr<ICoreMessageManager> manager = _coreMessageManager.lock();
    if (!manager) {
        return;
    }
    while (manager->HasOutgoingMessages()) {
        DispatchToAdapters(manager->GetNextOutgoingMessage());
    }
}

void QelCoreGateway::DispatchToAdapters(std::shared_ptr<QelCoreGatewayInternalMessage> message) {
    if (!message || !message->message) {
        return;
    }
    const base::gateway::TypeName type = message->message->GetTypeName();
    for (const std::shared_ptr<IQelCoreApiAdapter>& adapter : _adapters) {
        if (!adapter->AcceptsType(type)) {
            continue;
        }
        // A request needs both tests to pass: with origin 2, adapter 3 is skipped even if it
        // accepts the type, and adapter 2 gets nothing if it does not.
        if (message->isRequest) {
            if (adapter->GetAdapterId() != message->originAdapterId) {
                continue;
            }
            // The message may by now be a reply that replaced the request, so the id saved in the
            // envelope is written onto it.
            message->message->requestId = message->requestId;
        }
        // Accepting adapters share this one message object; no copy is made per adapter.
        _Deliver(*adapter, message->message);
    }
}

void QelCoreGateway::_Deliver(IQelCoreApiAdapter& adapter,
                              const std::shared_ptr<base::gateway::messages::IQelCoreMessage>& message) {
    // One adapter failing on a message must not keep it from the others, nor reach the loop.
    try {
        adapter.Receive(message);
    } catch (const std::exception& e) {
        LOG(ERROR) << "Adapter " << static_cast<int>(adapter.GetAdapterId()) << " failed on "
                   << message->GetTypeNameString() << ", message dropped: " << e.what();
    } catch (...) {
        LOG(ERROR) << "Adapter " << static_cast<int>(adapter.GetAdapterId()) << " failed on "
                   << message->GetTypeNameString() << ", message dropped: unknown exception";
    }
}

}  // namespace qel::core::gateway
