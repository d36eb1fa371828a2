/*
 * Carries alerts from the core to the pages. Execute accepts a single alert or a reply holding
 * several and passes each to _SendAlert, which converts it with ToAlertManagement and hands it to
 * the websocket. SelectText picks one text out of an alert's map from locale to bytes. Websocket
 * and settings are held weakly and looked up again for each alert, so a changed display language
 * applies from the next alert on.
 */
#include "core/ws/gateway/processors/alert_processor.h"

#include <easylogging++.h>

#include "base/gateway/alert_status_reply.h"
#include "core/isettings.h"
#include "core/language_table.h"
#include "core/ws/iwebsocket.h"

namespace qel::core::ws::gateway::processors {

namespace msg = base::gateway::messages;

namespace {

constexpr uint8_t kNibble = 0x0F;

// The locale of a language index; null for an index outside the table.
const char* _LocaleOf(uint8_t languageIndex) {
    for (const LanguageEntry& entry : kLanguageTable) {
        if (entry.index == languageIndex) {
            return entry.locale;
        }
    }
    return nullptr;
}

}  // namespace

AlertProcessor::AlertProcessor(std::weak_ptr<IWebsocket> websocket, std::weak_ptr<ISettings> settings)
    : _websocket(std::move(websocket)), _settings(std::move(settings)) {}

std::string AlertProcessor::GetName() const {
    return "(Broadcast) MFD Status Update from QEL Core to Websocket";
}

void AlertProcessor::Execute(std::shared_ptr<msg::IQelCoreMessage> message) {
    if (const auto reply = std::dynamic_pointer_cast<msg::AlertStatusReply>(message)) {
        for (const msg::AlertStatusMessage& alert : reply->alerts) {
            _SendAlert(alert);
        }
        return;
    }
    if (const auto alert = std::dynamic_pointer_cast<msg::AlertStatusMessage>(message)) {
        _SendAlert(*alert);
        return;
    }
    LOG(ERROR) << "API-EndPoint: Message is not of typ AlertStatusMessage and not supported in: " << GetName();
}

std::vector<uint8_t> AlertProcessor::SelectText(const Texts& texts, uint8_t languageIndex) {
    // An index outside the table and a locale the alert has no text for both fall through to the
    // same fallback below.
    if (const char* locale = _LocaleOf(languageIndex)) {
        const auto found = texts.find(locale);
        if (found != texts.end()) {
            return found->second;
        }
    }
    // The fallback is the table's first entry, so reordering the table changes it; front() also
    // needs the table to be non-empty.
    const auto fallback = texts.find(kLanguageTable.front().locale);
    if (fallback != texts.end()) {
        return fallback->second;
    }
    if (!texts.empty()) {
        // The map is sorted by locale, so with only "de-DE" and "fr-FR" present this yields
        // "de-DE".
        return texts.begin()->second;
    }
    return {};
}

AlertManagement AlertProcessor::ToAlertManagement(const msg::AlertStatusMessage& alert, uint8_t languageIndex) {
    AlertManagement page;
    page.messagecmd = AlertManagement::kCmdAlertStatus;
    page.source = alert.alertSource;
    // Type fills the low nibble and category the high one: type 2 with category 3 gives 0x32. The
    // masks keep larger values from spilling into the other half.
    page.typeAndCategory = static_cast<uint8_t>((alert.alertType & kNibble) | (alert.alertCategory & kNibble) << 4);
    page.system = alert.alertSystem;
    page.subSystem = alert.alertSubSystem;
    page.alertId = alert.alertId;
    page.state = alert.alertState;
    page.enabled = alert.enabled;
    page.alertText = SelectText(alert.alertTexts, languageIndex);
    page.locationText = SelectText(alert.alertLocationTexts, languageIndex);
    return page;
}

void AlertProcessor::_SendAlert(const msg::AlertStatusMessage& alert) {
    const std::shared_ptr<IWebsocket> websocket = _websocket.lock();
    if (!websocket) {
        return;
    }
    const std::shared_ptr<ISettings> settings = _settings.lock();
    // Index 0 merely fills the argument when there are no settings; the texts it selects are
    // cleared before sending.
    AlertManagement page = ToAlertManagement(alert, settings ? settings->GetLanguageIndex() : 0);
    if (!settings) {
        // Without the settings store the display language is unknown: the texts stay empty.
        page.alertText.clear();
        page.locationText.clear();
    }
    websocket->SendMessage(page);
}

}  // namespace qel::core::ws::gateway::processors
