// A new graphics package resets the public API: its calls are cancelled and its configuration read again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/gateway/adapter/iqel_core_adapter_processor.h"

namespace qel::core::api {
class ApiEndPoint;
}  // namespace qel::core::api

namespace qel::core::api::gateway {

class GraphicsReloadedProcessor : public ::qel::core::gateway::IQelCoreAdapterProcessor {
public:
    explicit GraphicsReloadedProcessor(std::weak_ptr<ApiEndPoint> endPoint);

    std::string GetName() const override;
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;

private:
    std::weak_ptr<ApiEndPoint> _endPoint;
};

}  // namespace qel::core::api::gateway
