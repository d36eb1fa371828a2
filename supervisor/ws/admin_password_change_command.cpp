#include "supervisor/ws/admin_password_change_command.h"

#include <easylogging++.h>

#include <string>

#include "supervisor/password_hash.h"
#include "supervisor/supervisor.h"
#include "supervisor/ws/supervisor_websocket.h"

namespace qel::supervisor::ws {

void AdminPasswordChangeCommand::Execute(const WsRawMessage& raw) {
    if (_websocket.expired() || _supervisor.expired()) {
        return;
    }
    const std::unique_ptr<AdminPasswordChangeMessage> message = GetMessage(raw);
    DoExecute(raw, *message);
}

void AdminPasswordChangeCommand::DoExecute(const WsRawMessage& raw, const AdminPasswordChangeMessage& message) {
    const std::shared_ptr<SupervisorWebsocket> websocket = _websocket.lock();
    const std::shared_ptr<Supervisor> supervisor = _supervisor.lock();
    if (!websocket || !supervisor) {
        return;
    }
    LOG(INFO) << "Admin password changed from client.";
    const std::shared_ptr<WsClient> client = websocket->FindClient(raw.client);

    const KeyValueFile& settings = supervisor->GetSupervisorSettings();
    const bool wasOpen = settings.Get(kAdminPasswordKey).empty();
    bool changed = false;
    const std::string stored = message.password.empty() ? std::string() : PasswordHash::Create(message.password);
    if (message.password.empty() || !stored.empty()) {
        settings.Set(kAdminPasswordKey, stored);
        // What counts is what the file now holds.
        changed = settings.Get(kAdminPasswordKey) == stored;
    } else {
        LOG(ERROR) << "Could not hash the new administrator password; the old one stays in force.";
    }

    InfoMessage info;
    info.infoCode = changed ? info_code::kPasswordChanged : info_code::kPasswordChangeFailed;
    websocket->SendToClient(info, client.get());
    if (changed && wasOpen && !message.password.empty()) {
        // The unit was open: whoever came in without a password must now know the new one. The
        // page that set it stays in.
        if (client) {
            client->openAccess = false;
        }
        websocket->LogOutOpenAccessClients(client.get());
    }
}

}  // namespace qel::supervisor::ws
