// One parser per text message of the administration protocol (the network-settings parser lives
// with its message), and the registration of all of them.
#pragma once

#include "base/message_parsing_handler.h"
#include "supervisor/ws/ws_message_parser.h"
#include "supervisor/ws/ws_messages.h"

namespace qel::supervisor::ws {

#define QEL_SUPERVISOR_TEXT_PARSER(Parser, Message, reads, writes)                            \
    class Parser : public WsTextMessageParser<Message> {                                      \
    protected:                                                                                \
        QEL_SUPERVISOR_PARSER_##reads(Message)                                                \
        QEL_SUPERVISOR_PARSER_##writes(Message)                                               \
    };
#define QEL_SUPERVISOR_PARSER_READS(Message) \
    void _Read(const nlohmann::json& payload, Message& message) const override;
#define QEL_SUPERVISOR_PARSER_WRITES(Message) \
    void _Write(const Message& message, nlohmann::json& payload) const override;
#define QEL_SUPERVISOR_PARSER_NONE(Message)

// Received by the supervisor.
QEL_SUPERVISOR_TEXT_PARSER(AuthenticateMessageParser, AuthenticateMessage, READS, NONE)
QEL_SUPERVISOR_TEXT_PARSER(WifiSettingsMessageParser, ChangeWifiSettingsMessage, READS, NONE)
QEL_SUPERVISOR_TEXT_PARSER(ChangeEthernetSettingsMessageParser, ChangeEthernetSettingsMessage, READS, NONE)
QEL_SUPERVISOR_TEXT_PARSER(AdminPasswordChangeMessageParser, AdminPasswordChangeMessage, READS, NONE)
QEL_SUPERVISOR_TEXT_PARSER(SetLogLevelMessageParser, SetLogLevelMessage, READS, NONE)
QEL_SUPERVISOR_TEXT_PARSER(ConfigurationSetUnitIdMessageParser, ConfigurationSetUnitIdMessage, READS, NONE)
QEL_SUPERVISOR_TEXT_PARSER(ConfigurationUnsetMasterMessageParser, ConfigurationUnsetMasterMessage, READS, NONE)
// Sent by the supervisor.
QEL_SUPERVISOR_TEXT_PARSER(ClientStartUpMessageParser, ClientStartUpMessage, NONE, WRITES)
QEL_SUPERVISOR_TEXT_PARSER(AuthenticationModeMessageParser, AuthenticationModeMessage, NONE, WRITES)
QEL_SUPERVISOR_TEXT_PARSER(ModeChangeMessageParser, ModeChangeMessage, NONE, WRITES)
QEL_SUPERVISOR_TEXT_PARSER(InfoMessageParser, InfoMessage, NONE, WRITES)
QEL_SUPERVISOR_TEXT_PARSER(GraphicsInfoMessageParser, GraphicsInfoMessage, NONE, WRITES)
QEL_SUPERVISOR_TEXT_PARSER(PreviousGraphicsInfoMessageParser, PreviousGraphicsInfoMessage, NONE, WRITES)
QEL_SUPERVISOR_TEXT_PARSER(UsbInfoMessageParser, UsbInfoMessage, NONE, WRITES)
QEL_SUPERVISOR_TEXT_PARSER(LicenseManifestMessageParser, LicenseManifestMessage, NONE, WRITES)
QEL_SUPERVISOR_TEXT_PARSER(FirmwareInfoMessageParser, FirmwareInfoMessage, NONE, WRITES)
QEL_SUPERVISOR_TEXT_PARSER(DebugPackageResultParser, DebugPackageResultMessage, NONE, WRITES)
QEL_SUPERVISOR_TEXT_PARSER(ConfigurationUnitInfoMessageParser, ConfigurationUnitInfoMessage, NONE, WRITES)
// Both ways.
QEL_SUPERVISOR_TEXT_PARSER(LicenseLoadFullMessageParser, LicenseMessage, READS, WRITES)
QEL_SUPERVISOR_TEXT_PARSER(ConfigurationNetListMessageParser, Configuration, READS, WRITES)

#undef QEL_SUPERVISOR_TEXT_PARSER
#undef QEL_SUPERVISOR_PARSER_READS
#undef QEL_SUPERVISOR_PARSER_WRITES
#undef QEL_SUPERVISOR_PARSER_NONE

// Messages without data.
using ResetGraphicsMessageParser = WsEmptyMessageParser<ResetGraphicsMessage>;
using FactoryResetMessageParser = WsEmptyMessageParser<FactoryResetMessage>;
using UsbUploadGraphicsMessageParser = WsEmptyMessageParser<UsbUploadGraphicsMessage>;
using BinaryAckMessageParser = WsEmptyMessageParser<BinaryAckMessage>;
using BundleDebugPackageMessageParser = WsEmptyMessageParser<BundleDebugPackageMessage>;
using ConfigurationReloadUnitsMessageParser = WsEmptyMessageParser<ConfigurationReloadUnitsMessage>;

// Files one parser of every text message of the protocol, and one of every upload.
void RegisterTextParsers(base::MessageParsingHandler<WsRawMessage>& handler);
void RegisterBinaryParsers(base::MessageParsingHandler<WsBinaryRawMessage>& handler);

}  // namespace qel::supervisor::ws
