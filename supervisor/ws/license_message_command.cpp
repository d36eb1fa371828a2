#include "supervisor/ws/license_message_command.h"

#include <easylogging++.h>

#include "supervisor/license_loader.h"
#include "supervisor/supervisor.h"
#include "supervisor/ws/supervisor_websocket.h"

namespace qel::supervisor::ws {

void LicenseMessageCommand::Execute(const WsRawMessage& raw) {
    std::unique_ptr<LicenseMessage> message = GetMessage(raw);
    LOG(DEBUG) << "LicenseMessageCommand!";
    const std::shared_ptr<Supervisor> supervisor = _supervisor.lock();
    const LicenseSources sources = supervisor ? supervisor->GetLicenseSources() : LicenseSources();
    message->licenseText = LicenseLoader::GetRequestedLicenseText(message->package, sources);
    message->fullLicenseLoaded = "1";
    // To the asking page only: a licence text may be large, and a page asking again and again must
    // not fill the other pages' send queues.
    if (const std::shared_ptr<SupervisorWebsocket> websocket = _websocket.lock()) {
        if (const std::shared_ptr<WsClient> client = websocket->FindClient(raw.client)) {
            websocket->SendToClient(*message, client.get());
        }
    }
}

}  // namespace qel::supervisor::ws
