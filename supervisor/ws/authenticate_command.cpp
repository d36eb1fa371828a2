#include "supervisor/ws/authenticate_command.h"

#include <easylogging++.h>

#include <string>

#include "supervisor/password_hash.h"
#include "supervisor/supervisor.h"
#include "supervisor/ws/supervisor_websocket.h"

namespace qel::supervisor::ws {

void AuthenticateCommand::Execute(const WsRawMessage& raw) {
    const std::shared_ptr<SupervisorWebsocket> websocket = _websocket.lock();
    const std::shared_ptr<Supervisor> supervisor = _supervisor.lock();
    if (!websocket || !supervisor) {
        return;
    }
    const std::unique_ptr<AuthenticateMessage> message = GetMessage(raw);
    if (const size_t lines = _requestLine.Add()) {
        LOG(INFO) << "Authentication request from client " << raw.client->RemoteAddress() << " (" << lines
                  << " since the last such line).";
    }
    const std::shared_ptr<WsClient> client = websocket->FindClient(raw.client);
    if (!client) {
        return;
    }

    const KeyValueFile& settings = supervisor->GetSupervisorSettings();
    const std::string stored = settings.Get(kAdminPasswordKey);
    // The password is checked whatever the user name: a wrong name must cost the same hashing as a
    // wrong password, or the time of the answer would tell which of the two was wrong.
    const bool passwordMatches = PasswordHash::Matches(message->password, stored);
    const bool accepted = message->username == kAdminUserName && passwordMatches;
    if (accepted && !stored.empty() && !PasswordHash::IsHash(stored)) {
        // A password kept in clear by an older version: replace it by its hash now that it is known.
        const std::string hashed = PasswordHash::Create(message->password);
        if (!hashed.empty() && settings.Set(kAdminPasswordKey, hashed)) {
            LOG(INFO) << "Stored administrator password converted to a salted hash.";
        }
    }
    client->authenticated = accepted;
    client->openAccess = accepted && stored.empty();

    InfoMessage info;
    info.infoCode = accepted ? info_code::kLoginAccepted : info_code::kLoginRefused;
    websocket->SendToClient(info, client.get());
    AuthenticationModeMessage mode;
    mode.authenticated = accepted;
    websocket->SendToClient(mode, client.get());
}

}  // namespace qel::supervisor::ws
