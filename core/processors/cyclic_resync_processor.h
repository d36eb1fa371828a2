// Asks the bus for a full re-sync every fifth minute tick of the core's timer, whatever else asks
// for one in between.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/gateway/iqel_core_processor.h"
#include "core/icore_communicator.h"

namespace qel::core::processors {

class CyclicResyncProcessor : public gateway::IQelCoreProcessor {
public:
    static constexpr uint8_t kThreshold = 5;  // minute ticks between two re-syncs

    explicit CyclicResyncProcessor(std::weak_ptr<ICoreCommunicator> coreCommunicator);

    std::string GetName() const override;
    // Counts the minute ticks; other messages, and the carried message itself, are left as they came.
    void Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) override;

private:
    uint8_t _threshold = kThreshold;
    uint8_t _counter = 0;
    std::weak_ptr<ICoreCommunicator> _coreCommunicator;
};

}  // namespace qel::core::processors
