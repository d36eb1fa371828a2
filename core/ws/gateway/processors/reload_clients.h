// The order to reload the graphics package: every page gets a ClientControlCmdMessage with the
// reload command and reloads itself.
#pragma once

#include <memory>
#include <string>

#include "base/gateway/adapter/iqel_core_adapter_processor.h"

namespace qel::core::ws {
class IWebsocket;
}  // namespace qel::core::ws

namespace qel::core::ws::gateway::processors {

class ReloadClients : public ::qel::core::gateway::IQelCoreAdapterProcessor {
public:
    explicit ReloadClients(std::weak_ptr<IWebsocket> websocket);

    std::string GetName() const override;
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;

private:
    std::weak_ptr<IWebsocket> _websocket;
};

}  // namespace qel::core::ws::gateway::processors
