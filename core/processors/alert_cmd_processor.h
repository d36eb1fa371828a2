// Serves the clients' alert requests from the alert collection: a request for all alerts is
// answered with an AlertStatusReply (ascending alert id); an acknowledgement or an enable/disable
// order for a known alert becomes the bus-side message that carries it to the device that raised
// the alert. The stored alert is not changed: its new state comes back from the bus.
#pragma once

#include <memory>

#include "core/gateway/iqel_core_processor.h"

namespace qel::core {
class ICoreCommunicator;
class NmeaAlertCollection;
}  // namespace qel::core

namespace qel::core::processors {

class AlertCmdProcessor : public gateway::IQelCoreProcessor {
public:
    AlertCmdProcessor(std::weak_ptr<ICoreCommunicator> coreCommunicator,
                      std::weak_ptr<NmeaAlertCollection> alertCollection);

    std::string GetName() const override;
    // Replaces an AlertsRequestMessage by its reply; leaves other messages as they came. Does
    // nothing while the collection is gone.
    void Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) override;

private:
    std::weak_ptr<ICoreCommunicator> _coreCommunicator;
    std::weak_ptr<NmeaAlertCollection> _alertCollection;
};

}  // namespace qel::core::processors
