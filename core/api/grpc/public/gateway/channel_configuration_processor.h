// The core's channel configuration fills in the API configuration's channels (name, type, switching mode, data-item format) and the channel-type table that the channel calls check.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/gateway/adapter/iqel_core_adapter_processor.h"

namespace qel::core::api {
class IApiEndPoint;
}  // namespace qel::core::api

namespace qel::core::api::gateway {

class ChannelConfigurationProcessor : public ::qel::core::gateway::IQelCoreAdapterProcessor {
public:
    explicit ChannelConfigurationProcessor(std::weak_ptr<IApiEndPoint> endPoint);

    std::string GetName() const override;
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;

private:
    std::weak_ptr<IApiEndPoint> _endPoint;
};

}  // namespace qel::core::api::gateway
