/*
 * Turns client requests about alerts into a reply or into an order for the bus, judging by the
 * payload's type. A request for the list is answered inside the message itself, by exchanging its
 * payload. Acknowledge and enable/disable requests are looked up in the alert collection and
 * posted through the communicator, addressed to the sender stored with the alert.
 */
#include "core/processors/alert_cmd_processor.h"

#include <easylogging++.h>

#include "base/gateway/alert_acknowledge_message.h"
#include "base/gateway/alert_bus_acknowledge_message.h"
#include "base/gateway/alert_bus_enable_disable_message.h"
#include "base/gateway/alert_enable_disable_message.h"
#include "base/gateway/alert_status_reply.h"
#include "base/gateway/alerts_request_message.h"
#include "core/icore_communicator.h"
#include "core/nmea_alert_collection.h"

namespace qel::core::processors {

namespace msg = base::gateway::messages;

AlertCmdProcessor::AlertCmdProcessor(std::weak_ptr<ICoreCommunicator> coreCommunicator,
                                     std::weak_ptr<NmeaAlertCollection> alertCollection)
    : _coreCommunicator(std::move(coreCommunicator)), _alertCollection(std::move(alertCollection)) {}

std::string AlertCmdProcessor::GetName() const {
    return "AlertCmd processor";
}

void AlertCmdProcessor::Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) {
    const std::shared_ptr<NmeaAlertCollection> alerts = _alertCollection.lock();
    if (!alerts || !message) {
        return;
    }
    // A reference, not a copy: when the reply is assigned to `message->message` below, `payload`
    // refers to the reply too. The casts further down hold their own pointers to the request.
    const std::shared_ptr<msg::IQelCoreMessage>& payload = message->message;

    if (std::dynamic_pointer_cast<msg::AlertsRequestMessage>(payload)) {
        LOG(TRACE) << "AlertsRequestProcessor::Execute - Handling AlertsRequestMessage";
        auto reply = std::make_shared<msg::AlertStatusReply>();
        reply->alerts.reserve(alerts->GetAlerts().size());
        for (const auto& [id, alert] : alerts->GetAlerts()) {
            if (alert) {
                reply->alerts.emplace_back(*alert);
            }
        }
        // The caller finds the answer in the message it passed in; nothing is posted for this
        // request.
        message->message = std::move(reply);
    } else if (const auto acknowledge = std::dynamic_pointer_cast<msg::AlertAcknowledgeMessage>(payload)) {
        LOG(TRACE) << "AlertsRequestProcessor::Execute - Handling AlertAcknowledgeMessage";
        const std::shared_ptr<ICoreCommunicator> communicator = _coreCommunicator.lock();
        const std::shared_ptr<NmeaAlert> alert = alerts->FindAlert(acknowledge->alertId);
        // An unknown id is dropped without an answer. `FindAlert` is used so that a client's
        // request cannot create a record for an alert the bus has not reported.
        if (!communicator || !alert) {
            return;
        }
        auto order = std::make_shared<msg::AlertBusAcknowledgeMessage>();
        order->alertId = acknowledge->alertId;
        // The order repeats the identifying fields and state that the alert's last bus update left
        // in the record.
        order->alertType = alert->alertType;
        order->alertCategory = alert->alertCategory;
        order->alertSystem = alert->alertSystem;
        order->alertSubSystem = alert->alertSubSystem;
        order->dataSourceNetworkName = alert->dataSourceNetworkName;
        order->dataSourceInstance = alert->dataSourceInstance;
        order->dataSourceIndexSource = alert->dataSourceIndexSource;
        order->alertOccurrenceNumber = alert->alertOccurrenceNumber;
        order->alertState = alert->alertState;
        // `alertSource` is the sender address of that update: an alert last updated from address
        // 35 is acknowledged to address 35.
        order->destinationAddress = alert->alertSource;
        communicator->Send(std::move(order));
    } else if (const auto enable = std::dynamic_pointer_cast<msg::AlertEnableDisableMessage>(payload)) {
        LOG(TRACE) << "AlertsRequestProcessor::Execute - Handling AlertEnableDisableMessage";
        const std::shared_ptr<ICoreCommunicator> communicator = _coreCommunicator.lock();
        const std::shared_ptr<NmeaAlert> alert = alerts->FindAlert(enable->alertId);
        if (!communicator || !alert) {
            return;
        }
        auto order = std::make_shared<msg::AlertBusEnableDisableMessage>();
        order->alertId = enable->alertId;
        // The client's value goes out unchanged. The record's `enabled` follows when a
        // configuration update comes back and `AlertUpdateProcessor` stores it.
        order->alertControl = enable->enableValue;
        order->destinationAddress = alert->alertSource;
        communicator->Send(std::move(order));
    } else {
        LOG(TRACE) << "AlertsRequestProcessor::Execute - Unknown message";
    }
}

}  // namespace qel::core::processors
