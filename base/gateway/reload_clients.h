#pragma once

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// Every web client is to reload the graphics package.
class ReloadClients : public IQelCoreMessage {
public:
    ReloadClients() = default;
    ReloadClients(const ReloadClients&) = default;
    ReloadClients(ReloadClients&&) = default;
    ReloadClients& operator=(const ReloadClients&) = default;
    ReloadClients& operator=(ReloadClients&&) = default;
    ~ReloadClients() override;
};

}  // namespace qel::base::gateway::messages
