// The ISO transport protocol as the message handler uses it: the sending side of messages of
// transfer methods 1 (broadcast) and 2 (connection mode), and the ageing of outgoing
// connection-mode transfers. Incoming transfers arrive through the link commands for PGNs 60416
// and 60160, which queue the completed messages with NmeaMessageHandler::QueueIncoming.
#pragma once

#include "core/n2k/can_raw_message.h"

namespace qel::n2k {

class IIsoTransport {
public:
    virtual ~IIsoTransport() = default;

    // Announces the transfer of the message and queues its packets as messages of their own.
    virtual void SendMultiPacket(const core::n2k::CanRawMessage& message) = 0;
    // Drops outgoing connection-mode transfers that have waited too long for their peer.
    virtual void AgeOutgoingTransfers() = 0;
    // The link's periodic tick (every 20 ms): session time-outs and the pacing of broadcasts.
    virtual void Tick() {}
};

}  // namespace qel::n2k
