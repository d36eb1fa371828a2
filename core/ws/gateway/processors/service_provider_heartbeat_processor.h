// The bus's service provider seen or lost: the server keeps its unit byte, checksum and presence
// (and greets new pages with them), and while it is present every page gets its heartbeat.
#pragma once

#include <memory>
#include <string>

#include "base/gateway/adapter/iqel_core_adapter_processor.h"

namespace qel::core::ws {
class IWebsocket;
}  // namespace qel::core::ws

namespace qel::core::ws::gateway::processors {

class ServiceProviderHeartbeatProcessor : public ::qel::core::gateway::IQelCoreAdapterProcessor {
public:
    explicit ServiceProviderHeartbeatProcessor(std::weak_ptr<IWebsocket> websocket);

    std::string GetName() const override;
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;

private:
    std::weak_ptr<IWebsocket> _websocket;
};

}  // namespace qel::core::ws::gateway::processors
