// A gateway adapter for unit tests of the producers on one side of the gateway: it records every
// message posted with SendToCore instead of handing it to a gateway.
#pragma once

#include "base/gateway/iqel_core_message.h"
#include "core/gateway/iqel_core_api_adapter.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qel::test {

class FakeCoreApiAdapter : public core::gateway::IQelCoreApiAdapter {
public:
    explicit FakeCoreApiAdapter(uint8_t adapterId = core::gateway::kN2kAdapterId) : IQelCoreApiAdapter({}) {
        _adapterId = adapterId;
    }

    void Receive(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override {
        received.push_back(std::move(message));
    }

    void SendToCore(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override {
        posted.push_back(std::move(message));
    }

    // The posted messages of one class, in order; messages of other classes are skipped.
    template <typename TMessage>
    std::vector<std::shared_ptr<TMessage>> PostedOf() const {
        std::vector<std::shared_ptr<TMessage>> result;
        for (const auto& message : posted) {
            if (auto typed = std::dynamic_pointer_cast<TMessage>(message)) {
                result.push_back(std::move(typed));
            }
        }
        return result;
    }

    std::vector<std::shared_ptr<base::gateway::messages::IQelCoreMessage>> posted;
    std::vector<std::shared_ptr<base::gateway::messages::IQelCoreMessage>> received;
};

}  // namespace qel::test
