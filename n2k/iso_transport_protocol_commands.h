// The link commands of the ISO transport protocol, one per message: each parses its frame and
// hands the message to the link's transport protocol. A command whose transport protocol has gone
// does nothing.
#pragma once

#include "base/base_message_command.h"
#include "base/message_command_handler.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/iso_transport_protocol.h"

#include <memory>
#include <utility>

namespace qel::n2k {

class IsoTransportProtocol;

template <typename TMessage>
class IsoTransportProtocolCommand final : public base::BaseMessageCommand<TMessage, core::n2k::CanRawMessage> {
public:
    explicit IsoTransportProtocolCommand(std::weak_ptr<IsoTransportProtocol> transport)
        : _transport(std::move(transport)) {}

    // Defined, with _Handle, for the six message classes below in the source file.
    void Execute(const core::n2k::CanRawMessage& raw) override;

private:
    // What the transport protocol does with the message; one for each message class.
    static void _Handle(IsoTransportProtocol& transport, std::unique_ptr<TMessage> message);

    std::weak_ptr<IsoTransportProtocol> _transport;
};

using IsoTransportProtocolConnectionManagementAbortCommand =
    IsoTransportProtocolCommand<core::n2k::IsoTransportProtocolConnectionManagementAbort>;
using IsoTransportProtocolConnectionManagementBAMCommand =
    IsoTransportProtocolCommand<core::n2k::IsoTransportProtocolConnectionManagementBAM>;
using IsoTransportProtocolConnectionManagementRTSCommand =
    IsoTransportProtocolCommand<core::n2k::IsoTransportProtocolConnectionManagementRTS>;
using IsoTransportProtocolConnectionManagementCTSCommand =
    IsoTransportProtocolCommand<core::n2k::IsoTransportProtocolConnectionManagementCTS>;
using IsoTransportProtocolConnectionManagementEOMCommand =
    IsoTransportProtocolCommand<core::n2k::IsoTransportProtocolConnectionManagementEOM>;
using IsoTransportProtocolDataTransferCommand = IsoTransportProtocolCommand<core::n2k::IsoTransportProtocolDataTransfer>;

// Registers the six commands in the link's command registry.
void RegisterIsoTransportProtocolCommands(base::MessageCommandHandler<core::n2k::CanRawMessage>& commands,
                                          const std::shared_ptr<IsoTransportProtocol>& transport);

}  // namespace qel::n2k
