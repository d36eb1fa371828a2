#pragma once

#include <vector>

#include "base/gateway/iqel_core_message.h"
#include "base/gateway/mfd_status_update.h"

namespace qel::base::gateway::messages {

// The status of each requested channel that exists, in request order.
class MfdStatusUpdateReply : public IQelCoreMessage {
public:
    MfdStatusUpdateReply() = default;
    MfdStatusUpdateReply(const MfdStatusUpdateReply&) = default;
    MfdStatusUpdateReply(MfdStatusUpdateReply&&) = default;
    MfdStatusUpdateReply& operator=(const MfdStatusUpdateReply&) = default;
    MfdStatusUpdateReply& operator=(MfdStatusUpdateReply&&) = default;
    ~MfdStatusUpdateReply() override;

    std::vector<MfdStatusUpdate> updates;
};

}  // namespace qel::base::gateway::messages
