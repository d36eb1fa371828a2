// Carries out the order to reload the mDNS publications: the zero-conf handler withdraws its
// services and publishes them again from the graphics package's service files.
#pragma once

#include <memory>
#include <string>

#include "core/gateway/iqel_core_processor.h"
#include "core/izero_conf_handler.h"

namespace qel::core::processors {

class ZeroConfigurationProcessor : public gateway::IQelCoreProcessor {
public:
    explicit ZeroConfigurationProcessor(std::weak_ptr<IZeroConfHandler> zeroConfHandler);

    std::string GetName() const override;
    // For a ReloadMdns has the handler reload its configuration; the publishing runs on the
    // handler's own thread and is not waited for. The carried message is left as it came.
    void Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) override;

private:
    std::weak_ptr<IZeroConfHandler> _zeroConfHandler;
};

}  // namespace qel::core::processors
