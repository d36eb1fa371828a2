// SubscriptionRequest (0x60): what a page wants to receive. Type 0 replaces its channels and asks
// the core for their current status (answered to the subscribing page only); type 1
// replaces its data items; type 2 asks for the state of every module channel; types 3 and 4 only
// set their flags. Types 1 to 4 also have the data-item tables sent.
#pragma once

#include <memory>

#include "base/base_message_command.h"
#include "core/ws/subscription_request.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::gateway {
class IQelCoreApiAdapter;
}  // namespace qel::core::gateway

namespace qel::core::ws {

class IArveloIoStatusService;
class IWebsocket;

class SubscriptionRequestCommand : public base::BaseMessageCommand<SubscriptionRequest, WsRawMessage> {
public:
    SubscriptionRequestCommand(std::weak_ptr<IWebsocket> websocket,
                               std::weak_ptr<IArveloIoStatusService> ioStatusService,
                               std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter);

    void Execute(const WsRawMessage& raw) override;

private:
    std::weak_ptr<IWebsocket> _websocket;
    std::weak_ptr<IArveloIoStatusService> _ioStatusService;
    std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> _coreAdapter;
};

}  // namespace qel::core::ws
