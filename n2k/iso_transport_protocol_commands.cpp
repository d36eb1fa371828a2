#include "n2k/iso_transport_protocol_commands.h"

#include "n2k/iso_transport_protocol.h"

#include <easylogging++.h>

namespace qel::n2k {

using namespace core::n2k;

template <typename TMessage>
void IsoTransportProtocolCommand<TMessage>::Execute(const CanRawMessage& raw) {
    std::unique_ptr<TMessage> message = this->GetMessage(raw);
    if (const std::shared_ptr<IsoTransportProtocol> transport = _transport.lock()) {
        _Handle(*transport, std::move(message));
    }
}

template <>
void IsoTransportProtocolConnectionManagementBAMCommand::_Handle(
    IsoTransportProtocol& transport, std::unique_ptr<IsoTransportProtocolConnectionManagementBAM> message) {
    LOG(TRACE) << "Executing IsoTransportProtocolConnectionManagementBAMCommand";
    transport.OnBroadcastAnnouncement(*message);
}

template <>
void IsoTransportProtocolConnectionManagementRTSCommand::_Handle(
    IsoTransportProtocol& transport, std::unique_ptr<IsoTransportProtocolConnectionManagementRTS> message) {
    LOG(TRACE) << "Executing IsoTransportProtocolConnectionManagementRTSCommand";
    transport.OnRequestToSend(*message);
}

template <>
void IsoTransportProtocolConnectionManagementCTSCommand::_Handle(
    IsoTransportProtocol& transport, std::unique_ptr<IsoTransportProtocolConnectionManagementCTS> message) {
    transport.OnClearToSend(*message);
}

// The destination's acknowledgement ends its session for the PGN; its abort every transfer for it.
template <>
void IsoTransportProtocolConnectionManagementEOMCommand::_Handle(
    IsoTransportProtocol& transport, std::unique_ptr<IsoTransportProtocolConnectionManagementEOM> message) {
    transport.OnEndOfMessage(message->sourceAddress, message->pgn);
}

template <>
void IsoTransportProtocolConnectionManagementAbortCommand::_Handle(
    IsoTransportProtocol& transport, std::unique_ptr<IsoTransportProtocolConnectionManagementAbort> message) {
    transport.OnAbort(message->sourceAddress, message->pgn);
}

template <>
void IsoTransportProtocolDataTransferCommand::_Handle(IsoTransportProtocol& transport,
                                                      std::unique_ptr<IsoTransportProtocolDataTransfer> message) {
    LOG(TRACE) << "Executing IsoTransportProtocolDataTransferCommand";
    transport.OnDataTransfer(std::move(message));
}

template class IsoTransportProtocolCommand<IsoTransportProtocolConnectionManagementAbort>;
template class IsoTransportProtocolCommand<IsoTransportProtocolConnectionManagementBAM>;
template class IsoTransportProtocolCommand<IsoTransportProtocolConnectionManagementRTS>;
template class IsoTransportProtocolCommand<IsoTransportProtocolConnectionManagementCTS>;
template class IsoTransportProtocolCommand<IsoTransportProtocolConnectionManagementEOM>;
template class IsoTransportProtocolCommand<IsoTransportProtocolDataTransfer>;

void RegisterIsoTransportProtocolCommands(base::MessageCommandHandler<CanRawMessage>& commands,
                                          const std::shared_ptr<IsoTransportProtocol>& transport) {
    const std::weak_ptr<IsoTransportProtocol> weak = transport;
    commands.RegisterCommand<IsoTransportProtocolConnectionManagementAbortCommand>(weak);
    commands.RegisterCommand<IsoTransportProtocolConnectionManagementBAMCommand>(weak);
    commands.RegisterCommand<IsoTransportProtocolConnectionManagementRTSCommand>(weak);
    commands.RegisterCommand<IsoTransportProtocolConnectionManagementCTSCommand>(weak);
    commands.RegisterCommand<IsoTransportProtocolConnectionManagementEOMCommand>(weak);
    commands.RegisterCommand<IsoTransportProtocolDataTransferCommand>(weak);
}

}  // namespace qel::n2k
