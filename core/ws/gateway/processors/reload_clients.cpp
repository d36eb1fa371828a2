/*
 * Turns the core's reload order into one broadcast to the pages. Execute checks the message type,
 * builds the reload command and sends it through the weakly held websocket; if that is gone, the
 * order is dropped and not kept for later.
 */
#include "core/ws/gateway/processors/reload_clients.h"

#include <easylogging++.h>

#include "base/gateway/reload_clients.h"
#include "core/ws/client_control_cmd_message.h"
#include "core/ws/iwebsocket.h"

namespace qel::core::ws::gateway::processors {

namespace msg = base::gateway::messages;

ReloadClients::ReloadClients(std::weak_ptr<IWebsocket> websocket) : _websocket(std::move(websocket)) {}

std::string ReloadClients::GetName() const {
    return "(Broadcast) Reload all clients connected on WS";
}

void ReloadClients::Execute(std::shared_ptr<msg::IQelCoreMessage> message) {
    // Only the type matters, no content is read; a null message ends here too.
    if (!std::dynamic_pointer_cast<msg::ReloadClients>(message)) {
        LOG(INFO) << "Message is not supported";
        return;
    }
    LOG(DEBUG) << "Force reload web socket clients";
    ClientControlCmdMessage reload;
    reload.messagecmd = ClientControlCmdMessage::kCmdReload;
    if (const std::shared_ptr<IWebsocket> websocket = _websocket.lock()) {
        websocket->SendMessage(reload);
    }
}

}  // namespace qel::core::ws::gateway::processors
