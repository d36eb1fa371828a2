/*
 * Brings alert messages from the bus into the alert collection and passes the changed record on to
 * the clients. Update, configuration and text messages each fill their own part of a record and
 * may arrive in any order, since whichever comes first creates it. An update also triggers the
 * request for the alert's texts, with `textRequested` shared with the collection's cyclic check
 * and text reset.
 */
#include "core/processors/alert_update_processor.h"

#include "base/gateway/alert_bus_configuration_update_message.h"
#include "base/gateway/alert_bus_text_request_message.h"
#include "base/gateway/alert_bus_text_update_message.h"
#include "base/gateway/alert_bus_update_message.h"
#include "base/gateway/alert_reset_texts_message.h"
#include "base/gateway/alert_status_message.h"
#include "core/icore_communicator.h"
#include "core/nmea_alert_collection.h"

namespace qel::core::processors {

namespace msg = base::gateway::messages;

namespace {

// Leaves `enabled`, the texts and the two text flags alone, because an update says nothing about
// them. The source fields copied here are later used to address and fill acknowledgements.
void CopyUpdate(const msg::AlertBusUpdateMessage& update, NmeaAlert& alert) {
    alert.alertType = update.alertType;
    alert.alertCategory = update.alertCategory;
    alert.alertSystem = update.alertSystem;
    alert.alertSubSystem = update.alertSubSystem;
    alert.dataSourceNetworkName = update.dataSourceNetworkName;
    alert.dataSourceInstance = update.dataSourceInstance;
    alert.dataSourceIndexSource = update.dataSourceIndexSource;
    alert.alertOccurrenceNumber = update.alertOccurrenceNumber;
    alert.temporarySilenceStatus = update.temporarySilenceStatus;
    alert.acknowledgeStatus = update.acknowledgeStatus;
    alert.escalationStatus = update.escalationStatus;
    alert.temporarySilenceSupport = update.temporarySilenceSupport;
    alert.acknowledgeSupport = update.acknowledgeSupport;
    alert.escalationSupport = update.escalationSupport;
    alert.reservedBytes = update.reservedBytes;
    alert.triggerConditionThresholdStatus = update.triggerConditionThresholdStatus;
    alert.alertPriority = update.alertPriority;
    alert.alertState = update.alertState;
    alert.alertSource = update.sourceAddress;
}

}  // namespace

AlertUpdateProcessor::AlertUpdateProcessor(std::weak_ptr<ICoreCommunicator> coreCommunicator,
                                           std::weak_ptr<NmeaAlertCollection> alertCollection)
    : _coreCommunicator(std::move(coreCommunicator)), _alertCollection(std::move(alertCollection)) {}

std::string AlertUpdateProcessor::GetName() const {
    return "Alert update processor";
}

void AlertUpdateProcessor::Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) {
    const std::shared_ptr<NmeaAlertCollection> alerts = _alertCollection.lock();
    if (!alerts || !message) {
        return;
    }
    const std::shared_ptr<msg::IQelCoreMessage>& payload = message->message;

    if (const auto update = std::dynamic_pointer_cast<msg::AlertBusUpdateMessage>(payload)) {
        const std::shared_ptr<NmeaAlert> alert = alerts->GetAlert(update->alertId);
        CopyUpdate(*update, *alert);
        // Sent before the texts are asked for, so clients learn of a new alert at once and get a
        // second status when its texts arrive.
        _SendStatus(*alert);
        // Asks once, not on each repeated update. The flag is cleared by `ResetAllTexts`, or by
        // `CyclicCheck` if no texts came, and the update after that asks again. After a reset this
        // happens even for an alert that has texts, which renews them.
        if (!alert->textRequested) {
            if (const std::shared_ptr<ICoreCommunicator> communicator = _coreCommunicator.lock()) {
                auto request = std::make_shared<msg::AlertBusTextRequestMessage>();
                request->alertId = update->alertId;
                communicator->Send(std::move(request));
            }
            // Set also when nothing could be posted: the collection's text sync asks again.
            alert->textRequested = true;
        }
    } else if (const auto configuration = std::dynamic_pointer_cast<msg::AlertBusConfigurationUpdateMessage>(payload)) {
        const std::shared_ptr<NmeaAlert> alert = alerts->GetAlert(configuration->alertId);
        // No text request here: an alert known just from its configuration waits for its first
        // update.
        alert->enabled = configuration->alertControl;
        _SendStatus(*alert);
    } else if (const auto text = std::dynamic_pointer_cast<msg::AlertBusTextUpdateMessage>(payload)) {
        const std::shared_ptr<NmeaAlert> alert = alerts->GetAlert(text->alertId);
        // Replaces the texts of this language and leaves those of other languages in place.
        alert->texts[text->languageId] = text->alertTextDescription;
        alert->locationTexts[text->languageId] = text->alertLocationTextDescription;
        // The first language to arrive sets this, and from then on `CyclicCheck` passes the alert
        // over.
        alert->hasTexts = true;
        _SendStatus(*alert);
    } else if (std::dynamic_pointer_cast<msg::AlertResetTextsMessage>(payload)) {
        // Nothing is sent at this point; requests go out one by one as the alerts are next
        // updated.
        alerts->ResetAllTexts();
    }
}

// Without a communicator the status is lost, but the record has already been changed, so a later
// request for all alerts still shows it.
void AlertUpdateProcessor::_SendStatus(const NmeaAlert& alert) const {
    if (const std::shared_ptr<ICoreCommunicator> communicator = _coreCommunicator.lock()) {
        communicator->Send(std::make_shared<msg::AlertStatusMessage>(alert));
    }
}

}  // namespace qel::core::processors
