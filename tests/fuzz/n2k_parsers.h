// The bus message parsers of the core's catalogue as a fuzz parser table: the classes of
// RegisterN2kParsers, in its order.
#pragma once

#include "core/icommunicator.h"
#include "core/n2k/arvelo_bootloading_message_parser.h"
#include "core/n2k/arvelo_dummy_reply_parser.h"
#include "core/n2k/arvelo_io_status_report_parser.h"
#include "core/n2k/arvelo_mfd_control_update_parser.h"
#include "core/n2k/arvelo_mfd_network_management_parser.h"
#include "core/n2k/arvelo_mfd_status_update_parser.h"
#include "core/n2k/arvelo_production_params_parser.h"
#include "core/n2k/bootloader/arvelo_bootloading_message_reply_parser.h"
#include "core/n2k/configuration/arvelo_configuration_message_parser.h"
#include "core/n2k/configuration/net_list_message_parsers.h"
#include "core/n2k/iso_transport_protocol_parser.h"
#include "core/n2k/n2k_catalogue.h"
#include "core/n2k/nmea_address_claim_parser.h"
#include "core/n2k/nmea_alert_parsers.h"
#include "core/n2k/nmea_data_item_parsers.h"
#include "core/n2k/nmea_group_function_parsers.h"
#include "core/n2k/nmea_iso_acknowledgement_parser.h"
#include "core/n2k/nmea_iso_commanded_address_parser.h"
#include "core/n2k/nmea_iso_request_parser.h"
#include "core/n2k/nmea_node_information_parsers.h"
#include "fuzz/fuzz_support.h"

namespace qel::fuzz {

namespace cn = core::n2k;

using N2kParserTable = ParserTable<
    cn::CanRawMessage, cn::NmeaAddressClaimParser, cn::NmeaBatteryStatusParser, cn::NmeaFluidLevelParser,
    cn::NmeaIsoRequestParser, cn::NmeaIsoAcknowledgementParser, cn::NmeaProductInformationParser,
    cn::NmeaConfigurationInformationParser, cn::NmeaRequestGroupFunctionParser, cn::NmeaCommandGroupFunctionParser,
    cn::NmeaAcknowledgeGroupFunctionParser, cn::ArveloMfdStatusUpdateParser, cn::ArveloDummyReplyParser,
    cn::ArveloBootloadingMessageParser, cn::ArveloConfigurationMessageParser, cn::ArveloBootloadingMessageReplyParser,
    cn::NetListAcknowledgementMessageParser, cn::NetListSignalDataMessageParser, cn::NetListSetupMessageParser,
    cn::NetListPropertiesDataMessageParser, cn::NetListCompleteMessageParser, cn::ArveloIoStatusReportParser,
    cn::ArveloProductionParamsParser, cn::ArveloMfdNetworkManagementParser, cn::ArveloMfdControlUpdateParser,
    cn::NmeaPgnListGroupFunctionParser, cn::NmeaAlertMessageParser, cn::NmeaAlertTextMessageParser,
    cn::NmeaAlertConfigurationMessageParser, cn::NmeaAlertResponseMessageParser, cn::NmeaIsoCommandedAddressParser,
    cn::IsoTransportProtocolConnectionManagementAbortParser, cn::IsoTransportProtocolConnectionManagementBAMParser,
    cn::IsoTransportProtocolConnectionManagementCTSParser, cn::IsoTransportProtocolConnectionManagementEOMParser,
    cn::IsoTransportProtocolConnectionManagementRTSParser, cn::IsoTransportProtocolDataTransferParser,
    cn::NmeaHeartbeatParser>;

// The core's bus parser registry as the daemon fills it, and the table; made once per process.
struct N2kParsers {
    N2kParsers() { cn::RegisterN2kParsers(*registry); }
    std::shared_ptr<core::ICommunicator::ParsingHandler> registry =
        std::make_shared<core::ICommunicator::ParsingHandler>();
    N2kParserTable table;
};

}  // namespace qel::fuzz
