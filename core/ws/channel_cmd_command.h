// ChannelCmd (0x21): a page asks for a fuse reset on one channel of a switching module (command 1).
// The command builds the display bridge's network-management frame itself (message id 400000,
// sub-id 9) and hands it straight to the bus.
#pragma once

#include <cstdint>
#include <memory>

#include "base/base_message_command.h"
#include "core/n2k/can_raw_message.h"
#include "core/ws/channel_cmd.h"
#include "core/ws/ws_raw_message.h"

namespace qel::core {
class ICommunicator;
}  // namespace qel::core

namespace qel::core::ws {

class ChannelCmdCommand : public base::BaseMessageCommand<ChannelCmd, WsRawMessage> {
public:
    explicit ChannelCmdCommand(std::weak_ptr<ICommunicator> communicator);

    void Execute(const WsRawMessage& raw) override;

    // The fuse-reset frame for one channel of one unit, to every bus node; the link layer fills in
    // the own source address and the payload CRC.
    static std::unique_ptr<n2k::CanRawMessage> BuildFuseReset(uint8_t unitNumber, uint8_t channelNumber);

private:
    std::weak_ptr<ICommunicator> _communicator;
};

}  // namespace qel::core::ws
