// Carries out the arrival of a new graphics package in the core: the channel status cache is
// cleared (and the channel descriptions read again) and the bus is asked to report every status anew.
#pragma once

#include <memory>
#include <string>

#include "core/gateway/iqel_core_processor.h"
#include "core/icore_communicator.h"

namespace qel::core::processors {

class GraphicsReloadedProcessor : public gateway::IQelCoreProcessor {
public:
    explicit GraphicsReloadedProcessor(std::weak_ptr<ICoreCommunicator> coreCommunicator);

    std::string GetName() const override;
    // For a GraphicsReloadedMessage posts a ResetCache and then a RequestN2kSync; the reload message
    // itself goes on unchanged to the adapters that take it.
    void Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) override;

private:
    std::weak_ptr<ICoreCommunicator> _coreCommunicator;
};

}  // namespace qel::core::processors
