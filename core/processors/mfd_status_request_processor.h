// Answers a request for channel statuses from the channel cache.
#pragma once

#include <memory>

#include "core/gateway/iqel_core_processor.h"
#include "core/mfd_channel_collection.h"

namespace qel::core::processors {

class MfdStatusRequestProcessor : public gateway::IQelCoreProcessor {
public:
    explicit MfdStatusRequestProcessor(std::weak_ptr<MfdChannelCollection> channels);

    std::string GetName() const override;
    // Replaces an MfdStatusUpdateRequest by its MfdStatusUpdateReply: one entry per requested id
    // that names a channel, in request order, repeats kept.
    void Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) override;

private:
    std::weak_ptr<MfdChannelCollection> _channels;
};

}  // namespace qel::core::processors
