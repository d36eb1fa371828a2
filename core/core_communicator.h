#pragma once

#include <memory>

#include "core/icore_communicator.h"

namespace qel::core {

class CoreCommunicator : public ICoreCommunicator {
public:
    void SetCoreMessageManager(std::shared_ptr<ICoreMessageManager> manager) override;
    // Dropped without a log while there is no manager.
    void Send(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;

private:
    std::weak_ptr<ICoreMessageManager> _coreMessageManager;
};

}  // namespace qel::core
