#include "core/processors/settings_request_processor.h"

#include <utility>

#include "base/gateway/setting_reply_message.h"

namespace qel::core::processors {

namespace msg = base::gateway::messages;

SettingsRequestProcessor::SettingsRequestProcessor(std::weak_ptr<ISettingsReader> settingsReader)
    : _settingsReader(std::move(settingsReader)) {}

std::string SettingsRequestProcessor::GetName() const {
    return "Requesting Settings command returning reply";
}

void SettingsRequestProcessor::Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) {
    if (!message) {
        return;
    }
    auto reply = std::make_shared<msg::SettingReplyMessage>();
    if (const std::shared_ptr<ISettingsReader> reader = _settingsReader.lock()) {
        reply->rows = reader->GetSettings();
    }
    // The reply's request id is left empty: the gateway gives it the request's when it dispatches.
    message->message = std::move(reply);
}

}  // namespace qel::core::processors
