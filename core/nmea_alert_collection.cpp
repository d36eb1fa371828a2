/*
 * Keeps one shared record per alert id and decides when missing alert texts are asked for again.
 * Callers fill the records through the pointers they get, so the `textRequested` and `hasTexts`
 * flags set outside steer the cyclic check here. The check posts its requests through the
 * communicator, which is held weakly and may be gone.
 */
#include "core/nmea_alert_collection.h"

#include <easylogging++.h>

#include "base/gateway/alert_bus_text_request_message.h"
#include "base/system_time_provider.h"
#include "core/icore_communicator.h"

namespace qel::core {

NmeaAlertCollection::NmeaAlertCollection(std::weak_ptr<ICoreCommunicator> coreCommunicator,
                                         std::shared_ptr<const base::ISystemTime> clock)
    : _coreCommunicator(std::move(coreCommunicator)),
      _clock(clock ? std::move(clock) : std::make_shared<base::SystemTimeProvider>()) {
    // Set in the body because `_clock` is declared after `_lastTextSync` and is not yet built when
    // that member is initialized.
    _lastTextSync = _clock->Now();
}

std::shared_ptr<NmeaAlert> NmeaAlertCollection::GetAlert(uint32_t alertId) {
    std::shared_ptr<NmeaAlert>& alert = _alerts[alertId];
    if (!alert) {
        alert = std::make_shared<NmeaAlert>();
    }
    alert->alertId = static_cast<uint16_t>(alertId);
    return alert;
}

std::shared_ptr<NmeaAlert> NmeaAlertCollection::FindAlert(uint32_t alertId) const {
    const auto it = _alerts.find(alertId);
    return it == _alerts.end() ? nullptr : it->second;
}

void NmeaAlertCollection::ResetAllTexts() {
    LOG(TRACE) << "NmeaAlertCollection::ResetAllTexts()";
    for (const auto& [id, alert] : _alerts) {
        if (alert) {
            alert->textRequested = false;
        }
    }
    _lastTextSync = _clock->Now();
}

void NmeaAlertCollection::CyclicCheck() {
    LOG(TRACE) << "NmeaAlertCollection::CyclicCheck() - time diff: " << _SecondsSinceTextSync();
    // Whole seconds are compared, so 600.9 s counts as 600 and still waits; 601 s starts a sync.
    if (_SecondsSinceTextSync() <= static_cast<int64_t>(_textSyncIntervalMinutes) * 60) {
        return;
    }
    LOG(TRACE) << "NmeaAlertCollection::CyclicCheck() - Syncing alert texts for texts that doesn't have texts.";
    _lastTextSync = _clock->Now();
    const std::shared_ptr<ICoreCommunicator> communicator = _coreCommunicator.lock();
    for (const auto& [id, alert] : _alerts) {
        // Records made by a configuration or text message have no request pending and are passed
        // over until an update asks for their texts.
        if (!alert || !alert->textRequested || alert->hasTexts) {
            continue;
        }
        // Cleared also when nothing can be posted: the alert's next update asks again.
        alert->textRequested = false;
        if (communicator) {
            auto request = std::make_shared<base::gateway::messages::AlertBusTextRequestMessage>();
            request->alertId = alert->alertId;
            communicator->Send(std::move(request));
        }
    }
}

int64_t NmeaAlertCollection::_SecondsSinceTextSync() const {
    return std::chrono::duration_cast<std::chrono::seconds>(_clock->Now() - _lastTextSync).count();
}

}  // namespace qel::core
