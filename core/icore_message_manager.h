// The core's inbox and outbox: envelopes wait in the incoming queue until the next routing round,
// which runs each along its routing slip and moves it to the outgoing queue for the gateway.
#pragma once

#include <memory>

#include "core/gateway/qel_core_gateway_internal_message.h"

namespace qel::core {

class ICoreCommunicator;
class ISettingsReader;
class IZeroConfHandler;
class MfdChannelCollection;
class NmeaAlertCollection;
struct CoreServiceProvider;

class ICoreMessageManager {
public:
    virtual ~ICoreMessageManager() = default;

    virtual void AddIncomingMessage(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) = 0;
    // Creates the core processors and the routing slips.
    virtual void Init(const std::shared_ptr<ISettingsReader>& settingsReader,
                      const std::shared_ptr<MfdChannelCollection>& channelCollection,
                      const std::weak_ptr<ICoreCommunicator>& coreCommunicator,
                      const std::shared_ptr<NmeaAlertCollection>& alertCollection,
                      const std::weak_ptr<CoreServiceProvider>& coreServiceProvider,
                      const std::weak_ptr<IZeroConfHandler>& zeroConfHandler) = 0;
    // One routing round: until the incoming queue is empty, including what is posted meanwhile.
    virtual void RunFifo() = 0;
    // The oldest routed envelope, or null.
    virtual std::shared_ptr<gateway::QelCoreGatewayInternalMessage> GetNextOutgoingMessage() = 0;
    virtual bool HasOutgoingMessages() const = 0;
};

}  // namespace qel::core
