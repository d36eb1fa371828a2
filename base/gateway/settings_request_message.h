#pragma once

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// Asks the core for the unit and language settings; answered by a SettingReplyMessage.
class SettingsRequestMessage : public IQelCoreMessage {
public:
    SettingsRequestMessage() = default;
    SettingsRequestMessage(const SettingsRequestMessage&) = default;
    SettingsRequestMessage(SettingsRequestMessage&&) = default;
    SettingsRequestMessage& operator=(const SettingsRequestMessage&) = default;
    SettingsRequestMessage& operator=(SettingsRequestMessage&&) = default;
    ~SettingsRequestMessage() override;
};

}  // namespace qel::base::gateway::messages
