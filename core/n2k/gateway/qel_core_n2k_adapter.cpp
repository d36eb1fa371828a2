#include "core/n2k/gateway/qel_core_n2k_adapter.h"

#include <easylogging++.h>

#include "base/gateway/messages.h"
#include "core/icommunicator.h"
#include "core/n2k/gateway/processors/mfd_control_processor.h"
#include "core/n2k/gateway/processors/resync_processor.h"

namespace qel::core::n2k::gateway {

namespace msg = base::gateway::messages;

QelCoreN2kAdapter::QelCoreN2kAdapter(std::weak_ptr<::qel::core::gateway::IQelCoreGateway> gateway)
    : IQelCoreApiAdapter(std::move(gateway)) {}

void QelCoreN2kAdapter::Init(const std::shared_ptr<ICommunicator>& communicator) {
    _adapterId = ::qel::core::gateway::kN2kAdapterId;
    _parser = std::make_shared<::qel::core::gateway::CoreAdapterMessageParser>();
    _AddMessageType<msg::MfdControlMessage>();
    _AddMessageType<msg::RequestN2kSync>();
    _AddMessageType<msg::AlertBusAcknowledgeMessage>();
    _AddMessageType<msg::AlertBusEnableDisableMessage>();
    _AddMessageType<msg::AlertBusRequestMessage>();
    _AddMessageType<msg::AlertBusTextRequestMessage>();
    _AddMessageType<msg::RequestBootloaderInformation>();
    _AddMessageType<msg::NetListSetup>();
    _AddMessageType<msg::NetListSignalData>();
    _AddMessageType<msg::NetListPropertiesData>();
    _AddMessageType<msg::NetListComplete>();
    _AddMessageType<msg::SetUnitId>();
    // One processor per type, each holding the bus interface weakly. The processors of the alert,
    // bootloader, net-list and unit-id types join here, in this order after these two; until then
    // their messages are logged and dropped by the parser.
    const std::weak_ptr<ICommunicator> bus = communicator;
    _parser->AddProcessor<processors::MfdControlProcessor>(base::gateway::TypeNameOf<msg::MfdControlMessage>(), bus);
    _parser->AddProcessor<processors::ResyncProcessor>(base::gateway::TypeNameOf<msg::RequestN2kSync>(), bus);
}

void QelCoreN2kAdapter::Receive(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) {
    LOG(DEBUG) << "Message received NMEA2000 Observer";
    if (_parser) {
        _parser->ProcessMessage(message);
    }
}

}  // namespace qel::core::n2k::gateway
