#include "core/n2k/n2k_catalogue.h"

#include "core/gateway/iqel_core_api_adapter.h"
#include "core/n2k/arvelo_bootloading_message_parser.h"
#include "core/n2k/arvelo_mfd_control_update_parser.h"
#include "core/n2k/arvelo_mfd_network_management_command.h"
#include "core/n2k/arvelo_mfd_network_management_parser.h"
#include "core/n2k/arvelo_mfd_status_update_command.h"
#include "core/n2k/arvelo_mfd_status_update_parser.h"
#include "core/n2k/nmea_address_claim_command.h"
#include "core/n2k/nmea_address_claim_parser.h"
#include "core/n2k/nmea_alert_commands.h"
#include "core/n2k/nmea_alert_parsers.h"
#include "core/n2k/nmea_data_item_commands.h"
#include "core/n2k/nmea_data_item_parsers.h"
#include "core/n2k/nmea_iso_acknowledgement_parser.h"
#include "core/n2k/nmea_iso_commanded_address_parser.h"
#include "core/n2k/nmea_iso_request_parser.h"

namespace qel::core::n2k {

void RegisterN2kParsers(ICommunicator::ParsingHandler& parsers) {
    parsers.RegisterParser<NmeaAddressClaimParser>();             // 60928
    parsers.RegisterParser<NmeaBatteryStatusParser>();            // 127508
    parsers.RegisterParser<NmeaFluidLevelParser>();               // 127505
    parsers.RegisterParser<NmeaIsoRequestParser>();               // 59904
    parsers.RegisterParser<NmeaIsoAcknowledgementParser>();       // 59392
    parsers.RegisterParser<ArveloMfdStatusUpdateParser>();        // 126720
    parsers.RegisterParser<ArveloBootloadingMessageParser>();     // 126720
    parsers.RegisterParser<ArveloMfdNetworkManagementParser>();   // 126720
    parsers.RegisterParser<ArveloMfdControlUpdateParser>();       // 126720
    parsers.RegisterParser<NmeaAlertMessageParser>();              // 126983
    parsers.RegisterParser<NmeaAlertTextMessageParser>();          // 126985
    parsers.RegisterParser<NmeaAlertConfigurationMessageParser>(); // 126986
    parsers.RegisterParser<NmeaAlertResponseMessageParser>();      // 126984
    parsers.RegisterParser<NmeaIsoCommandedAddressParser>();      // 65240
}

void RegisterN2kCommands(ICommunicator::CommandHandler& commands, const N2kCommandCollaborators& collaborators) {
    commands.RegisterCommand<ArveloMfdStatusUpdateCommand>(collaborators.coreAdapter);
    commands.RegisterCommand<ArveloMfdNetworkManagementCommand>(collaborators.coreAdapter);
    commands.RegisterCommand<NmeaAddressClaimCommand>(collaborators.serviceProvider, collaborators.communicator);
    commands.RegisterCommand<NmeaAlertCommand>(collaborators.serviceProvider, collaborators.coreAdapter);
    commands.RegisterCommand<NmeaAlertTextCommand>(collaborators.serviceProvider, collaborators.coreAdapter);
    commands.RegisterCommand<NmeaAlertConfigurationCommand>(collaborators.serviceProvider, collaborators.coreAdapter);
    commands.RegisterCommand<NmeaFluidLevelCommand>(collaborators.dataItemCollection);
    commands.RegisterCommand<NmeaBatteryStatusCommand>(collaborators.dataItemCollection);
}

}  // namespace qel::core::n2k
