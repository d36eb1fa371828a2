#pragma once

#include <cstdint>
#include <vector>

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// Asks the core for the status of channels; answered by an MfdStatusUpdateReply.
class MfdStatusUpdateRequest : public IQelCoreMessage {
public:
    MfdStatusUpdateRequest() = default;
    MfdStatusUpdateRequest(const MfdStatusUpdateRequest&) = default;
    MfdStatusUpdateRequest(MfdStatusUpdateRequest&&) = default;
    MfdStatusUpdateRequest& operator=(const MfdStatusUpdateRequest&) = default;
    MfdStatusUpdateRequest& operator=(MfdStatusUpdateRequest&&) = default;
    ~MfdStatusUpdateRequest() override;

    std::vector<uint16_t> channelIds;
};

}  // namespace qel::base::gateway::messages
