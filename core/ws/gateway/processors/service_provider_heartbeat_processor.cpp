/*
 * Passes the service provider's state on to the websocket: Execute first stores it there, then
 * broadcasts a heartbeat if the provider is present. Without a websocket nothing is stored or
 * sent.
 */
#include "core/ws/gateway/processors/service_provider_heartbeat_processor.h"

#include <easylogging++.h>

#include "base/gateway/service_provider_message.h"
#include "core/ws/heartbeat.h"
#include "core/ws/iwebsocket.h"

namespace qel::core::ws::gateway::processors {

namespace msg = base::gateway::messages;

ServiceProviderHeartbeatProcessor::ServiceProviderHeartbeatProcessor(std::weak_ptr<IWebsocket> websocket)
    : _websocket(std::move(websocket)) {}

std::string ServiceProviderHeartbeatProcessor::GetName() const {
    return "(Broadcast) MFD Status Update from QEL Core to Websocket";
}

void ServiceProviderHeartbeatProcessor::Execute(std::shared_ptr<msg::IQelCoreMessage> message) {
    const auto provider = std::dynamic_pointer_cast<msg::ServiceProviderMessage>(message);
    if (!provider) {
        LOG(ERROR) << "Message is not of typ ServiceProviderMessage";
        return;
    }
    const std::shared_ptr<IWebsocket> websocket = _websocket.lock();
    if (!websocket) {
        return;
    }
    // Must come before the availability check, so that a loss is recorded too; otherwise the
    // server would go on greeting new pages with a provider that has left.
    websocket->SetProviderStatus(provider->sourceUnit, provider->configurationChecksum, provider->available);
    // A loss sends no message from here; the pages just get no heartbeat for it.
    if (!provider->available) {
        return;
    }
    Heartbeat heartbeat;
    heartbeat.messagecmd = Heartbeat::kCmdServiceProvider;
    heartbeat.providerUnit = provider->sourceUnit;
    heartbeat.configurationChecksum = provider->configurationChecksum;
    LOG(INFO) << "Sending Service provider Heartbeat: " << provider->configurationChecksum;
    websocket->SendMessage(heartbeat);
}

}  // namespace qel::core::ws::gateway::processors
