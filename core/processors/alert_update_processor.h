// Keeps the alert collection up to date with what the bus side reports: alert updates, alert
// texts and alert configurations; each changed alert goes on to the clients as an
// AlertStatusMessage. The first update of an alert (and the first after its text request was
// forgotten) asks the bus for the alert's texts. An AlertResetTextsMessage makes the collection
// forget every text request.
#pragma once

#include <memory>

#include "core/gateway/iqel_core_processor.h"

namespace qel::core {
class ICoreCommunicator;
class NmeaAlertCollection;
struct NmeaAlert;
}  // namespace qel::core

namespace qel::core::processors {

class AlertUpdateProcessor : public gateway::IQelCoreProcessor {
public:
    AlertUpdateProcessor(std::weak_ptr<ICoreCommunicator> coreCommunicator,
                         std::weak_ptr<NmeaAlertCollection> alertCollection);

    std::string GetName() const override;
    // Leaves the envelope's message as it came; does nothing while the collection is gone.
    void Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) override;

private:
    // Posts the alert's AlertStatusMessage while the communicator is there.
    void _SendStatus(const NmeaAlert& alert) const;

    std::weak_ptr<ICoreCommunicator> _coreCommunicator;
    std::weak_ptr<NmeaAlertCollection> _alertCollection;
};

}  // namespace qel::core::processors
