#include "core/api/gateway/alert_processor.h"

#include <easylogging++.h>

#include "base/gateway/alert_status_reply.h"
#include "core/api/gateway/message_wrapper.h"
#include "core/api/i_api_endpoint.h"

namespace qel::core::api::gateway {

namespace v1 = protocol::qel::api::v1;
namespace msg = base::gateway::messages;

namespace {

v1::AlertType _AlertTypeOf(uint8_t value) {
    return (value <= 8 || (value >= 13 && value <= 15)) ? static_cast<v1::AlertType>(value)
                                                        : v1::ALERT_TYPE_DATA_NOT_AVAILABLE;
}

v1::AlertCategory _AlertCategoryOf(uint8_t value) {
    return (value <= 1 || (value >= 13 && value <= 15)) ? static_cast<v1::AlertCategory>(value)
                                                        : v1::ALERT_CATEGORY_DATA_NOT_AVAILABLE;
}

v1::AlertState _AlertStateOf(uint8_t value) {
    return (value <= 5 || value >= 253) ? static_cast<v1::AlertState>(value) : v1::ALERT_STATE_DATA_NOT_AVAILABLE;
}

void _AddTexts(const std::map<std::string, std::vector<uint8_t>>& texts,
               google::protobuf::RepeatedPtrField<v1::AlertText>* target) {
    for (const auto& [language, raw] : texts) {
        v1::AlertText* text = target->Add();
        text->set_language(language);
        text->set_text(AlertProcessor::DecodeText(raw));
    }
}

}  // namespace

AlertProcessor::AlertProcessor(std::weak_ptr<IApiEndPoint> endPoint) : _endPoint(std::move(endPoint)) {}

std::string AlertProcessor::GetName() const { return "GRPC Alert processor"; }

void AlertProcessor::Execute(std::shared_ptr<msg::IQelCoreMessage> message) {
    if (auto alert = std::dynamic_pointer_cast<msg::AlertStatusMessage>(message)) {
        ToAlertStatus(*alert);
        return;
    }
    if (auto reply = std::dynamic_pointer_cast<msg::AlertStatusReply>(message)) {
        for (const msg::AlertStatusMessage& alert : reply->alerts) {
            ToAlertStatus(alert);
        }
        return;
    }
    LOG(ERROR) << "API-EndPoint: Message is not of typ AlertStatusMessage and not supported in: " << GetName();
}

std::string AlertProcessor::DecodeText(const std::vector<uint8_t>& raw) {
    std::string text;
    for (size_t index = 2; index < raw.size(); index += 2) {
        const uint8_t byte = raw[index];
        if (byte < 0x80) {
            text.push_back(static_cast<char>(byte));
        } else {
            text.push_back(static_cast<char>(0xC0 + (byte >> 6)));
            text.push_back(static_cast<char>(0x80 + (byte & 0x3F)));
        }
    }
    return text;
}

v1::AlertStatus AlertProcessor::MakeAlertStatus(const msg::AlertStatusMessage& alert) {
    v1::AlertStatus status;
    status.set_alertid(alert.alertId);
    status.set_alerttype(_AlertTypeOf(alert.alertType));
    status.set_alertcategory(_AlertCategoryOf(alert.alertCategory));
    status.set_alertsource(alert.alertSource);
    status.set_alertsystem(alert.alertSystem);
    status.set_alertsubsystem(alert.alertSubSystem);
    status.set_alertoccurrencenumber(alert.alertOccurrenceNumber);
    status.set_alertpriority(alert.alertPriority);
    status.set_alertstate(_AlertStateOf(alert.alertState));
    status.set_enabled(alert.enabled == 1);
    _AddTexts(alert.alertTexts, status.mutable_alerttext());
    _AddTexts(alert.alertLocationTexts, status.mutable_alertlocationtext());
    return status;
}

void AlertProcessor::ToAlertStatus(const msg::AlertStatusMessage& alert) {
    auto endPoint = _endPoint.lock();
    if (!endPoint) {
        return;
    }
    // Only the streams subscribed to alerts take it.
    endPoint->Send(PackWrapped(MakeAlertStatus(alert)));
}

}  // namespace qel::core::api::gateway
