// The bus's service provider and its configuration checksum: the checksum gate of the public calls
// follows the reported checksum, and a changed checksum or a lost provider resets the public API.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/gateway/adapter/iqel_core_adapter_processor.h"

namespace qel::core::api {
class ApiEndPoint;
}  // namespace qel::core::api

namespace qel::core::api::gateway {

class ServiceProviderHeartbeatProcessor : public ::qel::core::gateway::IQelCoreAdapterProcessor {
public:
    explicit ServiceProviderHeartbeatProcessor(std::weak_ptr<ApiEndPoint> endPoint);

    std::string GetName() const override;
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;

private:
    // The first reported checksum that differs from this resets the API.
    uint32_t _lastChecksum = 0;
    std::weak_ptr<ApiEndPoint> _endPoint;
};

}  // namespace qel::core::api::gateway
