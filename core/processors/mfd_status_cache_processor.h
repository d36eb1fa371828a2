// Keeps the channel cache in step with the bus: resets it (reloading the channel descriptions),
// marks every channel unavailable when the bus's service provider is lost, and every fifth second
// asks the bus for a re-sync while channels it reported before have stopped reporting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/gateway/iqel_core_processor.h"
#include "core/icore_communicator.h"
#include "core/mfd_channel_collection.h"

namespace qel::core::processors {

class MfdStatusCacheProcessor : public gateway::IQelCoreProcessor {
public:
    // signalInfoFile: the channel descriptions read again at every reset.
    MfdStatusCacheProcessor(std::weak_ptr<MfdChannelCollection> channels,
                            std::weak_ptr<ICoreCommunicator> coreCommunicator,
                            std::string signalInfoFile = kSignalInfoFile);

    std::string GetName() const override;
    // ResetCache and SetAllMFDChannelsUnavailable are replaced by the MfdStatusUpdateMessage to send
    // on; a TimerEventMessage of the five-second tag runs the in-sync check; anything else passes.
    void Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) override;

private:
    void _ResetMfdCache(gateway::QelCoreGatewayInternalMessage& message);
    void _SetAllUnavailable(gateway::QelCoreGatewayInternalMessage& message);
    void _CheckIfCacheIsInSync();

    std::weak_ptr<MfdChannelCollection> _channels;
    std::weak_ptr<ICoreCommunicator> _coreCommunicator;
    std::string _signalInfoFile;
    uint32_t _resyncCounter = 0;  // checks in a row that found channels missing
};

}  // namespace qel::core::processors
