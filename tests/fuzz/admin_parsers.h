// The parsers of the administration protocol (port 3001) as fuzz parser tables: the classes of
// RegisterTextParsers and RegisterBinaryParsers, in their order.
#pragma once

#include "fuzz/fuzz_support.h"
#include "supervisor/ws/binary_upload_firmware_message.h"
#include "supervisor/ws/binary_upload_graphics_message.h"
#include "supervisor/ws/configuration/binary_upload_configuration_message.h"
#include "supervisor/ws/current_wifi_settings_message.h"
#include "supervisor/ws/ws_message_parsers.h"

namespace qel::fuzz {

namespace sws = supervisor::ws;

using AdminTextParserTable = ParserTable<
    sws::WsRawMessage, sws::WifiSettingsMessageParser, sws::AuthenticateMessageParser, sws::ResetGraphicsMessageParser,
    sws::AdminPasswordChangeMessageParser, sws::ClientStartUpMessageParser, sws::AuthenticationModeMessageParser,
    sws::ModeChangeMessageParser, sws::GraphicsInfoMessageParser, sws::InfoMessageParser, sws::UsbInfoMessageParser,
    sws::UsbUploadGraphicsMessageParser, sws::CurrentWifiSettingsMessageParser, sws::FactoryResetMessageParser,
    sws::PreviousGraphicsInfoMessageParser, sws::LicenseManifestMessageParser, sws::LicenseLoadFullMessageParser,
    sws::FirmwareInfoMessageParser, sws::BinaryAckMessageParser, sws::ConfigurationReloadUnitsMessageParser,
    sws::ConfigurationUnitInfoMessageParser, sws::ConfigurationSetUnitIdMessageParser,
    sws::ConfigurationNetListMessageParser, sws::ConfigurationUnsetMasterMessageParser,
    sws::BundleDebugPackageMessageParser, sws::DebugPackageResultParser, sws::SetLogLevelMessageParser,
    sws::ChangeEthernetSettingsMessageParser>;

using AdminBinaryParserTable =
    ParserTable<sws::WsBinaryRawMessage, sws::BinaryUploadGraphicsMessageParser,
                sws::BinaryUploadFirmwareMessageParser, sws::BinaryUploadConfigurationMessageParser>;

struct AdminTextParsers {
    AdminTextParsers() { sws::RegisterTextParsers(registry); }
    base::MessageParsingHandler<sws::WsRawMessage> registry;
    AdminTextParserTable table;
};

struct AdminBinaryParsers {
    AdminBinaryParsers() { sws::RegisterBinaryParsers(registry); }
    base::MessageParsingHandler<sws::WsBinaryRawMessage> registry;
    AdminBinaryParserTable table;
};

}  // namespace qel::fuzz
