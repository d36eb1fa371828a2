#pragma once

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// Resets the channel cache and reloads the channel descriptions.
class ResetCache : public IQelCoreMessage {
public:
    ResetCache() = default;
    ResetCache(const ResetCache&) = default;
    ResetCache(ResetCache&&) = default;
    ResetCache& operator=(const ResetCache&) = default;
    ResetCache& operator=(ResetCache&&) = default;
    ~ResetCache() override;
};

}  // namespace qel::base::gateway::messages
