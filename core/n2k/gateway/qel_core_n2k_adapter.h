// The bus side of the core gateway: the core's messages for the bus become bus messages; the bus
// commands post what the bus reports with SendToCore.
#pragma once

#include <memory>

#include "base/gateway/adapter/core_adapter_message_parser.h"
#include "core/gateway/iqel_core_api_adapter.h"

namespace qel::core {
class ICommunicator;
}  // namespace qel::core

namespace qel::core::n2k::gateway {

class QelCoreN2kAdapter : public ::qel::core::gateway::IQelCoreApiAdapter {
public:
    explicit QelCoreN2kAdapter(std::weak_ptr<::qel::core::gateway::IQelCoreGateway> gateway);

    // Takes the adapter id 3 and the bus-bound message types; their processors send through the
    // bus interface, which they hold weakly.
    void Init(const std::shared_ptr<ICommunicator>& communicator);

    void Receive(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;

private:
    std::shared_ptr<::qel::core::gateway::CoreAdapterMessageParser> _parser;
};

}  // namespace qel::core::n2k::gateway
