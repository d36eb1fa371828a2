/*
 * Turns the core's settings rows into the public Settings message and hands it to the call that
 * asked. Execute builds the message with MakeSettings, finds the call by the reply's request id,
 * sets the response and wakes it. _ItemOf maps a row's title to its field, and FillSetting copies
 * the row into it.
 */
#include "core/api/grpc/public/gateway/settings_processor.h"

#include <easylogging++.h>

#include <utility>

#include "base/gateway/setting_reply_message.h"
#include "core/api/gateway/message_wrapper.h"
#include "core/api/i_api_endpoint.h"

namespace qel::core::api::gateway {

namespace v1 = protocol::qel::api::v1;
namespace msg = base::gateway::messages;

namespace {

// The item of the Settings message that a row's title names (exact spelling), or null.
v1::SettingComposition* _ItemOf(const std::string& title, v1::Settings& settings) {
    using Getter = v1::SettingComposition* (v1::Settings::*)();
    // Pairs each title with the accessor of its field. A new setting needs a line here, or its
    // rows are passed over.
    static const std::pair<const char*, Getter> kItems[] = {
        {"Language", &v1::Settings::mutable_language},
        {"Depth", &v1::Settings::mutable_depth},
        {"DistanceUnit", &v1::Settings::mutable_distanceunit},
        {"FuelEconomyUnit", &v1::Settings::mutable_fueleconomyunit},
        {"Height", &v1::Settings::mutable_height},
        {"Pressure", &v1::Settings::mutable_pressure},
        {"AtmosphericPressure", &v1::Settings::mutable_atmosphericpressure},
        {"Speed", &v1::Settings::mutable_speed},
        {"Temperature", &v1::Settings::mutable_temperature},
        {"Volume", &v1::Settings::mutable_volume},
        {"VolumeRate", &v1::Settings::mutable_volumerate},
    };
    for (const auto& [name, getter] : kItems) {
        if (title == name) {
            // A protobuf mutable accessor creates the field when called, so it is called only for
            // the matching title. Settings without a row therefore stay unset in the message.
            return (settings.*getter)();
        }
    }
    return nullptr;
}

}  // namespace

SettingsProcessor::SettingsProcessor(std::weak_ptr<IApiEndPoint> endPoint) : _endPoint(std::move(endPoint)) {}

std::string SettingsProcessor::GetName() const { return "GRPC Settings processor"; }

// The title and current setting are overwritten, but the choices are appended. Filling an item
// twice, first with 2 choices and then with 3, leaves the second current setting and 5 choices.
void SettingsProcessor::FillSetting(const SettingsRow& row, v1::SettingComposition& setting) {
    setting.set_title(row.title);
    setting.mutable_currentsetting()->set_symbol(row.currentSetting.symbol);
    setting.mutable_currentsetting()->set_description(row.currentSetting.description);
    for (const SettingValue& choice : row.possibleChoices) {
        v1::SettingType* added = setting.add_possiblechoices();
        added->set_symbol(choice.symbol);
        added->set_description(choice.description);
    }
}

// Rows with other titles are skipped without an error. No rows at all give an empty message, which
// Execute still sends, so the waiting call gets an answer.
v1::Settings SettingsProcessor::MakeSettings(const std::vector<SettingsRow>& rows) {
    v1::Settings settings;
    for (const SettingsRow& row : rows) {
        if (v1::SettingComposition* item = _ItemOf(row.title, settings)) {
            FillSetting(row, *item);
        }
    }
    return settings;
}

void SettingsProcessor::Execute(std::shared_ptr<msg::IQelCoreMessage> message) {
    auto reply = std::dynamic_pointer_cast<msg::SettingReplyMessage>(message);
    if (!reply) {
        LOG(ERROR) << "API-EndPoint: Message is not of typ SettingsReply and not supported in: " << GetName();
        return;
    }
    const v1::Settings settings = MakeSettings(reply->rows);
    auto endPoint = _endPoint.lock();
    if (!endPoint) {
        return;
    }
    // A reply whose call no longer waits is dropped.
    auto callData = endPoint->GetCallData(reply->requestId).lock();
    if (!callData) {
        return;
    }
    // A notification stream gets the settings in the wrapper it uses for its messages, a single
    // call gets them bare. The response must be set before WakeUp lets the call go on.
    callData->SetResponse(callData->IsStream() ? PackWrapped(settings) : Pack(settings));
    callData->WakeUp();
}

}  // namespace qel::core::api::gateway
