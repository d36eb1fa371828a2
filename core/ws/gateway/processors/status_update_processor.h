// Channel status from the core to the pages: every entry of a status update (from the bus) or of a
// status reply (the answer to a page's channel subscription) becomes one MfdStatus. An update goes
// to every page, and the server's filter lets it through only to the pages subscribed to its
// channel; a reply goes to the page that subscribed only (its client id is the reply's request id).
#pragma once

#include <memory>
#include <string>

#include "base/gateway/adapter/iqel_core_adapter_processor.h"
#include "base/gateway/mfd_status_update.h"
#include "core/ws/mfd_status.h"

namespace qel::base::gateway::messages {
class MfdStatusUpdateMessage;
}  // namespace qel::base::gateway::messages

namespace qel::core::ws {
class IWebsocket;
}  // namespace qel::core::ws

namespace qel::core::ws::gateway::processors {

class StatusUpdateProcessor : public ::qel::core::gateway::IQelCoreAdapterProcessor {
public:
    explicit StatusUpdateProcessor(std::weak_ptr<IWebsocket> websocket);

    std::string GetName() const override;
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;

    // The page's form of one channel status: the kind becomes the command (0 for kinds above 5).
    static MfdStatus ToMfdStatus(const base::gateway::messages::MfdStatusUpdate& update);

private:
    void _ProcessStatusUpdate(const base::gateway::messages::MfdStatusUpdateMessage& message);

    std::weak_ptr<IWebsocket> _websocket;
};

}  // namespace qel::core::ws::gateway::processors
