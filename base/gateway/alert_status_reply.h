/*
 * Bundles alert status messages by value, so later changes to the alerts they were made from do
 * not reach the reply.
 */
#pragma once

#include <vector>

#include "base/gateway/alert_status_message.h"
#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// Copies of the alerts known to the core.
class AlertStatusReply : public IQelCoreMessage {
public:
    AlertStatusReply() = default;
    AlertStatusReply(const AlertStatusReply&) = default;
    AlertStatusReply(AlertStatusReply&&) = default;
    AlertStatusReply& operator=(const AlertStatusReply&) = default;
    AlertStatusReply& operator=(AlertStatusReply&&) = default;
    ~AlertStatusReply() override;

    // Each element is a full message with a requestId of its own, separate from the reply's.
    std::vector<AlertStatusMessage> alerts;
};

}  // namespace qel::base::gateway::messages
