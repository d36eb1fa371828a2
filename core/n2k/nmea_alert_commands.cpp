/*
 * Holds the untemplated parts of the alert commands. The shared Execute in the header parses a
 * frame, asks IsFromAlertServiceProvider whether its sender counts, has the command's ToCore build
 * the gateway message, and hands that to PostToCore. Each ToCore is a plain field copy without
 * state, so filtering has to happen before it is called.
 */
#include "core/n2k/nmea_alert_commands.h"

#include "base/gateway/alert_bus_configuration_update_message.h"
#include "base/gateway/alert_bus_text_update_message.h"
#include "base/gateway/alert_bus_update_message.h"
#include "core/gateway/iqel_core_api_adapter.h"
#include "core/service_provider.h"

namespace qel::core::n2k {

namespace msg = base::gateway::messages;

// With the provider at address 35, a message from 36 is refused whatever the flag says. One from
// 35 passes at once when the flag is false, as for texts and configurations, but an alert, which
// sets it, also waits for the service to be available.
bool IsFromAlertServiceProvider(const std::weak_ptr<ServiceProvider>& serviceProvider, uint8_t sourceAddress,
                                bool requireServiceAvailable) {
    const std::shared_ptr<ServiceProvider> provider = serviceProvider.lock();
    if (!provider) {
        return true;
    }
    if (sourceAddress != provider->GetServiceProviderAddress()) {
        return false;
    }
    return !requireServiceAvailable || provider->IsServiceAvailable();
}

// Without an adapter the message is dropped silently; it is neither kept for later nor reported to
// the caller.
void PostToCore(const std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter>& coreAdapter,
                std::shared_ptr<msg::IQelCoreMessage> message) {
    if (const std::shared_ptr<::qel::core::gateway::IQelCoreApiAdapter> adapter = coreAdapter.lock()) {
        adapter->SendToCore(std::move(message));
    }
}

std::shared_ptr<msg::IQelCoreMessage> NmeaAlertCommand::ToCore(const NmeaAlert& alert) {
    auto update = std::make_shared<msg::AlertBusUpdateMessage>();
    update->alertId = alert.alertId;
    update->alertType = alert.alertType;
    update->alertCategory = alert.alertCategory;
    update->alertSystem = alert.alertSystem;
    update->alertSubSystem = alert.alertSubSystem;
    // The NAME is held as eight separate bytes in the bus message but travels to the core as one
    // number.
    update->dataSourceNetworkName = IsoNameToNumber(alert.dataSourceNetworkName);
    update->dataSourceInstance = alert.dataSourceInstance;
    update->dataSourceIndexSource = alert.dataSourceIndexSource;
    update->alertOccurrenceNumber = alert.alertOccurrenceNumber;
    update->temporarySilenceStatus = alert.temporarySilenceStatus;
    update->acknowledgeStatus = alert.acknowledgeStatus;
    update->escalationStatus = alert.escalationStatus;
    update->temporarySilenceSupport = alert.temporarySilenceSupport;
    update->acknowledgeSupport = alert.acknowledgeSupport;
    update->escalationSupport = alert.escalationSupport;
    // These bytes carry no bus data, since the parser leaves them at zero.
    update->reservedBytes = alert.reservedBytes;
    update->triggerConditionThresholdStatus = alert.triggerConditionThresholdStatus;
    update->alertPriority = alert.alertPriority;
    update->alertState = alert.alertState;
    update->sourceAddress = alert.sourceAddress;
    return update;
}

// Both texts go over as whole fields, so the receiver still finds the length and encoding bytes
// ahead of the characters. Of the common head only the alert id is passed on.
std::shared_ptr<msg::IQelCoreMessage> NmeaAlertTextCommand::ToCore(const NmeaAlertText& text) {
    auto update = std::make_shared<msg::AlertBusTextUpdateMessage>();
    update->alertId = text.alertId;
    update->languageId = text.languageId;
    update->alertTextDescription = text.alertText;
    update->alertLocationTextDescription = text.alertLocationText;
    return update;
}

// The second control field and the three 32-bit values are decoded by the parser but not
// forwarded.
std::shared_ptr<msg::IQelCoreMessage> NmeaAlertConfigurationCommand::ToCore(
    const NmeaAlertConfiguration& configuration) {
    auto update = std::make_shared<msg::AlertBusConfigurationUpdateMessage>();
    update->alertId = configuration.alertId;
    update->alertControl = configuration.alertControl;
    return update;
}

}  // namespace qel::core::n2k
