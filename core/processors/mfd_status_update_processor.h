// Stores the channel statuses that the bus reports in the channel cache, and completes each
// reported entry with the fields worked out from the stored status.
#pragma once

#include <memory>

#include "core/gateway/iqel_core_processor.h"
#include "core/mfd_channel_collection.h"

namespace qel::core::processors {

class MfdStatusUpdateProcessor : public gateway::IQelCoreProcessor {
public:
    explicit MfdStatusUpdateProcessor(std::shared_ptr<MfdChannelCollection> channels);

    std::string GetName() const override;
    // Edits the MfdStatusUpdateMessage in place; entries of ids outside 1 to 500 pass unchanged.
    void Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) override;

private:
    std::shared_ptr<MfdChannelCollection> _channels;
};

}  // namespace qel::core::processors
