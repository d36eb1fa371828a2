#include "core/n2k/gateway/qel_core_n2k_adapter.h"

#include <easylogging++.h>

#include "base/gateway/messages.h"
#include "core/icommunicator.h"
#include "core/n2k/gateway/processors/alert_cmd_processor.h"
#include "core/n2k/gateway/processors/alert_request_processor.h"
#include "core/n2k/gateway/processors/bootloader_information_request_processor.h"
#include "core/n2k/gateway/processors/mfd_control_processor.h"
#include "core/n2k/gateway/processors/net_list_configuration_processor.h"
#include "core/n2k/gateway/processors/resync_processor.h"
#include "core/n2k/gateway/processors/set_unit_id_processor.h"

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
    // One processor per type, each holding the bus interface weakly.
    const std::weak_ptr<ICommunicator> bus = communicator;
    using base::gateway::TypeNameOf;
    _parser->AddProcessor<processors::MfdControlProcessor>(TypeNameOf<msg::MfdControlMessage>(), bus);
    _parser->AddProcessor<processors::ResyncProcessor>(TypeNameOf<msg::RequestN2kSync>(), bus);
    _parser->AddProcessor<processors::AlertCmdProcessor>(TypeNameOf<msg::AlertBusAcknowledgeMessage>(), bus);
    _parser->AddProcessor<processors::AlertCmdProcessor>(TypeNameOf<msg::AlertBusEnableDisableMessage>(), bus);
    _parser->AddProcessor<processors::AlertRequestProcessor>(TypeNameOf<msg::AlertBusRequestMessage>(), bus);
    _parser->AddProcessor<processors::AlertRequestProcessor>(TypeNameOf<msg::AlertBusTextRequestMessage>(), bus);
    _parser->AddProcessor<processors::BootloaderInformationRequestProcessor>(
        TypeNameOf<msg::RequestBootloaderInformation>(), bus);
    _parser->AddProcessor<processors::NetListConfigurationProcessor>(TypeNameOf<msg::NetListSetup>(), bus);
    _parser->AddProcessor<processors::NetListConfigurationProcessor>(TypeNameOf<msg::NetListSignalData>(), bus);
    _parser->AddProcessor<processors::NetListConfigurationProcessor>(TypeNameOf<msg::NetListPropertiesData>(), bus);
    _parser->AddProcessor<processors::NetListConfigurationProcessor>(TypeNameOf<msg::NetListComplete>(), bus);
    _parser->AddProcessor<processors::SetUnitIdProcessor>(TypeNameOf<msg::SetUnitId>(), bus);
}

void QelCoreN2kAdapter::Receive(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) {
    LOG(DEBUG) << "Message received NMEA2000 Observer";
    if (_parser) {
        _parser->ProcessMessage(message);
    }
}

}  // namespace qel::core::n2k::gateway
