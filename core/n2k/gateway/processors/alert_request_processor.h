// Bus-side processor of the core's requests for alerts: a request for every alert asks the alert
// service for its alert configurations and alerts at once; a request for one alert's texts is
// paced, one request of that kind at a time, and a newer request for the same alert replaces one
// still waiting.
#pragma once

#include "core/n2k/gateway/processors/bus_processor.h"

#include <cstdint>
#include <string>

namespace qel::core::n2k::gateway::processors {

class AlertRequestProcessor : public BusProcessor {
public:
    // The paced-queue group of the alert-text requests.
    static constexpr uint32_t kAlertTextGroup = 0;

    explicit AlertRequestProcessor(std::weak_ptr<ICommunicator> communicator)
        : BusProcessor(std::move(communicator)) {}

    std::string GetName() const override;
    // AlertBusRequestMessage: drops the alert-text requests still waiting, then sends the requests
    // for PGN 126986 and PGN 126983. AlertBusTextRequestMessage: queues a request for PGN 126985
    // naming the alert. Other message types are logged.
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;
};

}  // namespace qel::core::n2k::gateway::processors
