// A core communicator for tests: records every message a core component posts, in order.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "base/gateway/iqel_core_message.h"
#include "core/icore_communicator.h"

namespace qel::test {

class FakeCoreCommunicator : public core::ICoreCommunicator {
public:
    void SetCoreMessageManager(std::shared_ptr<core::ICoreMessageManager> coreMessageManager) override {
        manager = std::move(coreMessageManager);
    }

    void Send(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override {
        sent.push_back(std::move(message));
    }

    // The posted messages of one type, in the order they were posted.
    template <typename TMessage>
    std::vector<std::shared_ptr<TMessage>> SentOfType() const {
        std::vector<std::shared_ptr<TMessage>> found;
        for (const auto& message : sent) {
            if (auto typed = std::dynamic_pointer_cast<TMessage>(message)) {
                found.push_back(std::move(typed));
            }
        }
        return found;
    }

    std::vector<std::shared_ptr<base::gateway::messages::IQelCoreMessage>> sent;
    std::weak_ptr<core::ICoreMessageManager> manager;
};

}  // namespace qel::test
