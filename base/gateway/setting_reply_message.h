#pragma once

#include <vector>

#include "base/gateway/iqel_core_message.h"
#include "core/settings_row.h"

namespace qel::base::gateway::messages {

// The settings rows, the answer to a SettingsRequestMessage.
class SettingReplyMessage : public IQelCoreMessage {
public:
    SettingReplyMessage() = default;
    SettingReplyMessage(const SettingReplyMessage&) = default;
    SettingReplyMessage(SettingReplyMessage&&) = default;
    SettingReplyMessage& operator=(const SettingReplyMessage&) = default;
    SettingReplyMessage& operator=(SettingReplyMessage&&) = default;
    ~SettingReplyMessage() override;

    std::vector<qel::core::SettingsRow> rows;
};

}  // namespace qel::base::gateway::messages
