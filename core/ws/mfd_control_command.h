// MfdControl (0x11): a user operates a switching channel on a page. The command posts an
// MfdControlMessage, tagged with the page's client id, to the core, which has the bus side send
// the control update.
#pragma once

#include <memory>

#include "base/base_message_command.h"
#include "core/ws/mfd_control.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::gateway {
class IQelCoreApiAdapter;
}  // namespace qel::core::gateway

namespace qel::core::ws {

class IWebsocket;

class MfdControlCommand : public base::BaseMessageCommand<MfdControl, WsRawMessage> {
public:
    // websocket: finds the page that sent the frame; coreAdapter: the web side of the gateway.
    MfdControlCommand(std::weak_ptr<IWebsocket> websocket,
                      std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter);

    void Execute(const WsRawMessage& raw) override;

private:
    std::weak_ptr<IWebsocket> _websocket;
    std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> _coreAdapter;
};

}  // namespace qel::core::ws
