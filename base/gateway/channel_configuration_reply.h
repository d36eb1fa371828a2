/*
 * Defines a reply that holds channel descriptions as a list of plain records; each record owns its
 * strings, so copying the reply copies all the text too.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// The description of one channel.
struct ChannelConfigurationEntry {
    std::string name;
    // Wider than the uint16_t ids of the control and status messages, so a value above 65535 does
    // not fit there.
    uint32_t channelId = 0;
    std::string description;
    uint32_t channelType = 0;
    uint32_t channelSettingType = 0;
    uint32_t dataType = 0;
};

// The channel configuration: one descriptor per channel.
class ChannelConfigurationReply : public IQelCoreMessage {
public:
    ChannelConfigurationReply() = default;
    ChannelConfigurationReply(const ChannelConfigurationReply&) = default;
    ChannelConfigurationReply(ChannelConfigurationReply&&) = default;
    ChannelConfigurationReply& operator=(const ChannelConfigurationReply&) = default;
    ChannelConfigurationReply& operator=(ChannelConfigurationReply&&) = default;
    ~ChannelConfigurationReply() override;

    std::vector<ChannelConfigurationEntry> channels;
};

}  // namespace qel::base::gateway::messages
