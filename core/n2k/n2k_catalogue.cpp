#include "core/n2k/n2k_catalogue.h"

#include "core/gateway/iqel_core_api_adapter.h"
#include "core/n2k/arvelo_bootloading_message_parser.h"
#include "core/n2k/arvelo_dummy_reply_parser.h"
#include "core/n2k/arvelo_io_status_report_command.h"
#include "core/n2k/arvelo_io_status_report_parser.h"
#include "core/n2k/arvelo_production_params_command.h"
#include "core/n2k/arvelo_production_params_parser.h"
#include "core/n2k/bootloader/arvelo_bootloading_message_command.h"
#include "core/n2k/bootloader/arvelo_bootloading_message_reply_command.h"
#include "core/n2k/bootloader/arvelo_bootloading_message_reply_parser.h"
#include "core/n2k/configuration/net_list_acknowledgement_command.h"
#include "core/n2k/configuration/net_list_message_parsers.h"
#include "core/n2k/configuration/arvelo_configuration_message_parser.h"
#include "core/n2k/arvelo_mfd_control_update_parser.h"
#include "core/n2k/arvelo_mfd_network_management_command.h"
#include "core/n2k/arvelo_mfd_network_management_parser.h"
#include "core/n2k/arvelo_mfd_status_update_command.h"
#include "core/n2k/arvelo_mfd_status_update_parser.h"
#include "core/n2k/iso_transport_protocol_parser.h"
#include "core/n2k/nmea_address_claim_command.h"
#include "core/n2k/nmea_address_claim_parser.h"
#include "core/n2k/nmea_group_function_parsers.h"
#include "core/n2k/nmea_alert_commands.h"
#include "core/n2k/nmea_alert_parsers.h"
#include "core/n2k/nmea_data_item_commands.h"
#include "core/n2k/nmea_data_item_parsers.h"
#include "core/n2k/nmea_iso_acknowledgement_parser.h"
#include "core/n2k/nmea_iso_commanded_address_parser.h"
#include "core/n2k/nmea_iso_request_parser.h"
#include "core/n2k/nmea_node_information_parsers.h"
#include "core/n2k/nmea_product_information_command.h"

namespace qel::core::n2k {

void RegisterN2kParsers(ICommunicator::ParsingHandler& parsers) {
    parsers.RegisterParser<NmeaAddressClaimParser>();             // 60928
    parsers.RegisterParser<NmeaBatteryStatusParser>();            // 127508
    parsers.RegisterParser<NmeaFluidLevelParser>();               // 127505
    parsers.RegisterParser<NmeaIsoRequestParser>();               // 59904
    parsers.RegisterParser<NmeaIsoAcknowledgementParser>();       // 59392
    parsers.RegisterParser<NmeaProductInformationParser>();       // 126996
    parsers.RegisterParser<NmeaConfigurationInformationParser>(); // 126998
    parsers.RegisterParser<NmeaRequestGroupFunctionParser>();     // 126208
    parsers.RegisterParser<NmeaCommandGroupFunctionParser>();     // 126208
    parsers.RegisterParser<NmeaAcknowledgeGroupFunctionParser>(); // 126208
    parsers.RegisterParser<ArveloMfdStatusUpdateParser>();        // 126720
    parsers.RegisterParser<ArveloDummyReplyParser>();             // 126720
    parsers.RegisterParser<ArveloBootloadingMessageParser>();     // 126720
    // The switching modules' own messages. The proprietary acceptance tests exclude one another, so
    // where these sit among the parsers of 126720 changes no frame's parser.
    parsers.RegisterParser<ArveloConfigurationMessageParser>();   // 126720
    parsers.RegisterParser<ArveloBootloadingMessageReplyParser>();  // 126720
    parsers.RegisterParser<NetListAcknowledgementMessageParser>();  // 126720
    parsers.RegisterParser<NetListSignalDataMessageParser>();       // 126720
    parsers.RegisterParser<NetListSetupMessageParser>();            // 126720
    parsers.RegisterParser<NetListPropertiesDataMessageParser>();   // 126720
    parsers.RegisterParser<NetListCompleteMessageParser>();         // 126720
    parsers.RegisterParser<ArveloIoStatusReportParser>();         // 126720
    parsers.RegisterParser<ArveloProductionParamsParser>();       // 126720
    parsers.RegisterParser<ArveloMfdNetworkManagementParser>();   // 126720
    parsers.RegisterParser<ArveloMfdControlUpdateParser>();       // 126720
    parsers.RegisterParser<NmeaPgnListGroupFunctionParser>();     // 126464
    parsers.RegisterParser<NmeaAlertMessageParser>();              // 126983
    parsers.RegisterParser<NmeaAlertTextMessageParser>();          // 126985
    parsers.RegisterParser<NmeaAlertConfigurationMessageParser>(); // 126986
    parsers.RegisterParser<NmeaAlertResponseMessageParser>();      // 126984
    parsers.RegisterParser<NmeaIsoCommandedAddressParser>();      // 65240
    parsers.RegisterParser<IsoTransportProtocolConnectionManagementAbortParser>();  // 60416
    parsers.RegisterParser<IsoTransportProtocolConnectionManagementBAMParser>();    // 60416
    parsers.RegisterParser<IsoTransportProtocolConnectionManagementCTSParser>();    // 60416
    parsers.RegisterParser<IsoTransportProtocolConnectionManagementEOMParser>();    // 60416
    parsers.RegisterParser<IsoTransportProtocolConnectionManagementRTSParser>();    // 60416
    parsers.RegisterParser<IsoTransportProtocolDataTransferParser>();               // 60160
    parsers.RegisterParser<NmeaHeartbeatParser>();                // 126993
}

void RegisterN2kCommands(ICommunicator::CommandHandler& commands, const N2kCommandCollaborators& collaborators) {
    commands.RegisterCommand<ArveloMfdStatusUpdateCommand>(collaborators.coreAdapter);
    commands.RegisterCommand<ArveloMfdNetworkManagementCommand>(collaborators.coreAdapter);
    commands.RegisterCommand<ArveloBootloadingMessageCommand>(collaborators.communicator, collaborators.productionData,
                                                              collaborators.serviceProvider);
    commands.RegisterCommand<ArveloBootloadingMessageReplyCommand>(
        collaborators.communicator, collaborators.productionData, collaborators.coreAdapter,
        collaborators.serviceProvider);
    commands.RegisterCommand<ArveloIoStatusReportCommand>(collaborators.serviceProvider, collaborators.websocket,
                                                          collaborators.ioStatusService);
    commands.RegisterCommand<ArveloProductionParamsCommand>(collaborators.productionData);
    commands.RegisterCommand<NetListAcknowledgementCommand>(collaborators.coreAdapter);
    commands.RegisterCommand<NmeaAddressClaimCommand>(collaborators.serviceProvider, collaborators.communicator);
    commands.RegisterCommand<NmeaProductInformationCommand>(collaborators.serviceProvider);
    commands.RegisterCommand<NmeaAlertCommand>(collaborators.serviceProvider, collaborators.coreAdapter);
    commands.RegisterCommand<NmeaAlertTextCommand>(collaborators.serviceProvider, collaborators.coreAdapter);
    commands.RegisterCommand<NmeaAlertConfigurationCommand>(collaborators.serviceProvider, collaborators.coreAdapter);
    commands.RegisterCommand<NmeaFluidLevelCommand>(collaborators.dataItemCollection);
    commands.RegisterCommand<NmeaBatteryStatusCommand>(collaborators.dataItemCollection);
}

}  // namespace qel::core::n2k
