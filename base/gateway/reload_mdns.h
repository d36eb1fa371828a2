#pragma once

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// The mDNS publications are to be reloaded.
class ReloadMdns : public IQelCoreMessage {
public:
    ReloadMdns() = default;
    ReloadMdns(const ReloadMdns&) = default;
    ReloadMdns(ReloadMdns&&) = default;
    ReloadMdns& operator=(const ReloadMdns&) = default;
    ReloadMdns& operator=(ReloadMdns&&) = default;
    ~ReloadMdns() override;
};

}  // namespace qel::base::gateway::messages
