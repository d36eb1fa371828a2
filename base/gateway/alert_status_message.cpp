/*
 * Turns a stored alert into a message that owns copies of its data. The number fields are copied
 * as they are, while both text maps go through one helper that replaces each language id by a
 * locale string.
 */
#include "base/gateway/alert_status_message.h"

#include "core/language_table.h"
#include "core/nmea_alert.h"

namespace qel::base::gateway::messages {
namespace {

// Scans from the start of the table, so the first entry with a matching index decides.
const char* LocaleOf(uint8_t languageId) {
    for (const auto& entry : qel::core::kLanguageTable) {
        if (entry.index == languageId) {
            return entry.locale;
        }
    }
    return "en-US";
}

// Ids outside the table share "en-US"; emplace keeps the first text stored under a locale.
void CopyTexts(const std::map<uint8_t, std::vector<uint8_t>>& source,
               std::map<std::string, std::vector<uint8_t>>& target) {
    // The map runs in ascending id order, so among ids that share a locale the lowest one's text
    // is kept.
    for (const auto& [languageId, text] : source) {
        target.emplace(LocaleOf(languageId), text);
    }
}

}  // namespace

AlertStatusMessage::AlertStatusMessage(const qel::core::NmeaAlert& alert)
    : alertId(alert.alertId),
      alertType(alert.alertType),
      alertCategory(alert.alertCategory),
      alertSource(alert.alertSource),
      alertSystem(alert.alertSystem),
      alertSubSystem(alert.alertSubSystem),
      alertOccurrenceNumber(alert.alertOccurrenceNumber),
      alertPriority(alert.alertPriority),
      alertState(alert.alertState),
      enabled(alert.enabled) {
    // requestId is not set here and stays empty.
    CopyTexts(alert.texts, alertTexts);
    CopyTexts(alert.locationTexts, alertLocationTexts);
}

AlertStatusMessage::~AlertStatusMessage() = default;

}  // namespace qel::base::gateway::messages
