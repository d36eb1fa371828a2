#include "core/processors/zero_configuration_processor.h"

#include <easylogging++.h>

#include <utility>

#include "base/gateway/reload_mdns.h"

namespace qel::core::processors {

namespace msg = base::gateway::messages;

ZeroConfigurationProcessor::ZeroConfigurationProcessor(std::weak_ptr<IZeroConfHandler> zeroConfHandler)
    : _zeroConfHandler(std::move(zeroConfHandler)) {
    LOG(DEBUG) << "Create zero conf processor";
}

std::string ZeroConfigurationProcessor::GetName() const {
    return "Zero configuration Manager";
}

void ZeroConfigurationProcessor::Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) {
    if (!message || !dynamic_cast<const msg::ReloadMdns*>(message->message.get())) {
        LOG(ERROR) << "Message message is not of type ReloadMdns!";
        return;
    }
    LOG(DEBUG) << "Reloading ZeroConf";
    if (const std::shared_ptr<IZeroConfHandler> handler = _zeroConfHandler.lock()) {
        handler->ReloadConfigs();
    }
}

}  // namespace qel::core::processors
