#pragma once

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// Asks the bus side for the bus state again (channel status, service provider).
class RequestN2kSync : public IQelCoreMessage {
public:
    RequestN2kSync() = default;
    RequestN2kSync(const RequestN2kSync&) = default;
    RequestN2kSync(RequestN2kSync&&) = default;
    RequestN2kSync& operator=(const RequestN2kSync&) = default;
    RequestN2kSync& operator=(RequestN2kSync&&) = default;
    ~RequestN2kSync() override;
};

}  // namespace qel::base::gateway::messages
