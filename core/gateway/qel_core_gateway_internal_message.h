// The envelope in which a gateway message travels through the core: who posted it, the answer's
// request id, the routing slip still to run and the message itself.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "base/gateway/iqel_core_message.h"

namespace qel::core::gateway {

class QelCoreGatewayInternalMessage {
public:
    QelCoreGatewayInternalMessage() = default;
    QelCoreGatewayInternalMessage(uint8_t originAdapter,
                                  std::shared_ptr<base::gateway::messages::IQelCoreMessage> carried)
        : originAdapterId(originAdapter),
          requestId(carried ? carried->requestId : std::string()),
          message(std::move(carried)) {}

    uint8_t originAdapterId = 0;  // 0 also for messages posted by core components
    std::string requestId;        // the carried message's request id when it was posted
    bool isRequest = false;       // set by the request step: the result goes back to the origin only
    std::deque<uint16_t> routingSlip;  // processor ids still to run
    uint16_t currentStep = 0;
    bool routeCompleted = false;
    bool preProcessed = false;  // a slip was attached
    // A core processor may replace it (a request by its reply).
    std::shared_ptr<base::gateway::messages::IQelCoreMessage> message;
};

}  // namespace qel::core::gateway
