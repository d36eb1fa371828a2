/*
 * Translates a page's alert order into a gateway message for the core. The command number picks
 * the message, which takes over just the fields that order needs. It goes out only while the
 * adapter still exists; otherwise the order is dropped without a log line.
 */
#include "core/ws/alert_management_command.h"

#include "base/gateway/alert_acknowledge_message.h"
#include "base/gateway/alert_enable_disable_message.h"
#include "base/gateway/alerts_request_message.h"
#include "core/gateway/iqel_core_api_adapter.h"

namespace qel::core::ws {

namespace msg = base::gateway::messages;

AlertManagementCommand::AlertManagementCommand(std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter)
    : _coreAdapter(std::move(coreAdapter)) {}

void AlertManagementCommand::Execute(const WsRawMessage& raw) {
    const std::unique_ptr<AlertManagement> alert = GetMessage(raw);
    // The alert orders carry no request id: the core's answers are for every page.
    std::shared_ptr<msg::IQelCoreMessage> message;
    switch (alert->messagecmd) {
        case AlertManagement::kCmdAcknowledge: {
            auto acknowledge = std::make_shared<msg::AlertAcknowledgeMessage>();
            acknowledge->alertId = alert->alertId;
            message = acknowledge;
            break;
        }
        case AlertManagement::kCmdRequestAll:
            message = std::make_shared<msg::AlertsRequestMessage>();
            break;
        case AlertManagement::kCmdEnableDisable: {
            auto enableDisable = std::make_shared<msg::AlertEnableDisableMessage>();
            enableDisable->alertId = alert->alertId;
            // A flag other than 0 counts as enable, so a page's 0xFF reaches the core as 1.
            enableDisable->enableValue = alert->enable != 0 ? 1 : 0;
            message = enableDisable;
            break;
        }
        // An alert status (1) coming from a page ends here too, before the adapter is touched.
        default:
            return;
    }
    if (const auto adapter = _coreAdapter.lock()) {
        adapter->SendToCore(message);
    }
}

}  // namespace qel::core::ws
