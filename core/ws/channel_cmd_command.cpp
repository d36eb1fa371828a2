/*
 * Turns a page's channel command into a bus frame: Execute parses the raw message, lets only the
 * fuse reset through and hands the frame made by BuildFuseReset to the communicator.
 * BuildFuseReset uses no object state, so a frame can be built without a communicator. The
 * communicator is held weakly and locked for each command; once it is gone, the request is logged
 * and dropped.
 */
#include "core/ws/channel_cmd_command.h"

#include <easylogging++.h>

#include "core/icommunicator.h"
#include "core/n2k/arvelo_mfd_network_management.h"
#include "core/n2k/proprietary_header.h"

namespace qel::core::ws {

ChannelCmdCommand::ChannelCmdCommand(std::weak_ptr<ICommunicator> communicator)
    : _communicator(std::move(communicator)) {}

std::unique_ptr<n2k::CanRawMessage> ChannelCmdCommand::BuildFuseReset(uint8_t unitNumber, uint8_t channelNumber) {
    auto raw = std::make_unique<n2k::CanRawMessage>();
    raw->pgn = n2k::kProprietaryPgn;
    raw->sourceAddress = 0;
    raw->destinationAddress = n2k::CanRawMessage::kGlobalAddress;
    raw->transferMethod = n2k::CanRawMessage::kFastPacket;
    raw->priority = 0;
    n2k::ProprietaryHeader header;
    header.messageId = n2k::ArveloMfdNetworkManagement::kMessageId;
    header.sourceUnit = n2k::kOwnUnitByte;
    header.destinationUnit = n2k::kAllUnits;
    header.subId = n2k::ArveloMfdNetworkManagement::kFuseReset;
    n2k::AppendProprietaryHeader(raw->data, header);
    // Goes behind the header appended above, so the two calls must keep their order. Unit 12,
    // channel 3 gives 1, 5, 12, 3, 0x30, 2.
    raw->data.insert(raw->data.end(), {1, 5, unitNumber, channelNumber, 0x30, 2});
    return raw;
}

void ChannelCmdCommand::Execute(const WsRawMessage& raw) {
    const std::unique_ptr<ChannelCmd> command = GetMessage(raw);
    if (command->messagecmd != ChannelCmd::kCmdFuseReset) {
        return;
    }
    LOG(TRACE) << "User wants to reset fuse on Unit Nr, ChannelNo:" << static_cast<unsigned>(command->unitNumber)
               << ":" << static_cast<unsigned>(command->channelNumber);
    if (const std::shared_ptr<ICommunicator> communicator = _communicator.lock()) {
        communicator->SendRawMessage(BuildFuseReset(command->unitNumber, command->channelNumber));
    }
}

}  // namespace qel::core::ws
