// AlertManagement (0x51) from a page: acknowledge an alert (command 2), ask for every alert
// (command 3) or enable or disable an alert (command 4). Each becomes a gateway message to the
// core's alert handling; the answer to the request for all alerts comes back to every page.
#pragma once

#include <memory>

#include "base/base_message_command.h"
#include "core/ws/alert_management.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core::gateway {
class IQelCoreApiAdapter;
}  // namespace qel::core::gateway

namespace qel::core::ws {

class AlertManagementCommand : public base::BaseMessageCommand<AlertManagement, WsRawMessage> {
public:
    explicit AlertManagementCommand(std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter);

    void Execute(const WsRawMessage& raw) override;

private:
    std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> _coreAdapter;
};

}  // namespace qel::core::ws
