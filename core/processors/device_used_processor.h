// Removes the graphics package's first-use marker the first time the bus's service provider is
// seen: from then on the package counts as used on a real installation.
#pragma once

#include <memory>
#include <string>

#include "core/core_service_provider.h"
#include "core/gateway/iqel_core_processor.h"

namespace qel::core::processors {

inline constexpr char kNotUsedMarkerFile[] = "/var/lib/qel/graphics/web/is_not_used";

class DeviceUsedProcessor : public gateway::IQelCoreProcessor {
public:
    // Looks once whether the marker exists; a marker missing now is never looked at again.
    explicit DeviceUsedProcessor(std::weak_ptr<CoreServiceProvider> coreServiceProvider,
                                 std::string markerFile = kNotUsedMarkerFile);

    std::string GetName() const override;
    // The first announcement of an available service provider removes the marker; there is no
    // second attempt, whatever the removal's outcome. The carried message is left as it came.
    void Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) override;

private:
    std::weak_ptr<CoreServiceProvider> _coreServiceProvider;
    std::string _markerFile;
    bool _done = false;
};

}  // namespace qel::core::processors
