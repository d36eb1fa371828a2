/*
 * Keeps the API's system checksum in step with the service provider. A lost provider or a changed
 * checksum resets the end point, and an available provider's checksum is then written to the
 * configuration.
 */
#include "core/api/grpc/public/gateway/service_provider_heartbeat_processor.h"

#include <easylogging++.h>

#include "base/gateway/service_provider_message.h"
#include "core/api/grpc/public/api_end_point.h"

namespace qel::core::api::gateway {

namespace msg = base::gateway::messages;

ServiceProviderHeartbeatProcessor::ServiceProviderHeartbeatProcessor(std::weak_ptr<ApiEndPoint> endPoint)
    : _endPoint(std::move(endPoint)) {}

std::string ServiceProviderHeartbeatProcessor::GetName() const { return "GRPC Service Provider Heartbeat processor"; }

void ServiceProviderHeartbeatProcessor::Execute(std::shared_ptr<msg::IQelCoreMessage> message) {
    auto provider = std::dynamic_pointer_cast<msg::ServiceProviderMessage>(message);
    if (!provider) {
        LOG(ERROR) << "API-EndPoint: Message is not of typ ServiceProviderHeartbeatMessage";
        return;
    }
    auto endPoint = _endPoint.lock();
    if (!endPoint) {
        return;
    }
    LOG(DEBUG) << "API-EndPoint: Update system checksum message";
    if (!provider->available) {
        // The reset zeroes the system checksum until the provider reports again.
        endPoint->ResetCallDataAndConfiguration();
        return;
    }
    // Reports of 7, 7, lost, 7 reset the API on the first 7 and on the loss only. The loss leaves
    // _lastChecksum at 7, so the provider's return just restores the checksum.
    if (provider->configurationChecksum != _lastChecksum) {
        endPoint->ResetCallDataAndConfiguration();
        _lastChecksum = provider->configurationChecksum;
    }
    // Has to follow the reset, which zeroes the system checksum. It runs on unchanged reports too,
    // which is what brings the value back after a loss.
    if (auto configuration = endPoint->GetConfiguration()) {
        configuration->SetSystemConfigurationChecksum(provider->configurationChecksum);
    }
}

}  // namespace qel::core::api::gateway
