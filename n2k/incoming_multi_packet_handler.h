// The incoming transfers of the ISO transport protocol: at most one per sender and kind (broadcast
// announcement or request to send), each collecting its data packets until all have arrived. A
// connection-mode transfer is cleared window by window (as many packets per clear-to-send as the
// sender allows) and acknowledged to its sender with an end-of-message acknowledgement, all through
// the bus interface.
//
// Incoming transfers carry no time and are not aged: a transfer that never completes stays until
// the same sender begins another one of the same kind, so at most two per bus address exist.
#pragma once

#include "core/n2k/can_raw_message.h"
#include "core/n2k/iso_transport_protocol.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qel::core {
class ICommunicator;
}  // namespace qel::core

namespace qel::n2k {

struct IncomingMultiPacket {
    // Data packets received, in arrival order.
    std::vector<std::unique_ptr<core::n2k::IsoTransportProtocolDataTransfer>> packets;
    uint16_t totalSize = 0;
    uint8_t totalPackets = 0;
    uint32_t pgn = 0;
    uint8_t source = 0;
    uint8_t destination = 0;
    // Set for a broadcast announcement, clear for a request to send.
    bool broadcast = false;
    // Connection mode: the most packets one clear-to-send may ask for (0 and 0xFF: no limit), and
    // the last packet the latest clear-to-send asked for.
    uint8_t maxPacketsPerClearToSend = 0xFF;
    uint8_t clearedUpTo = 0;
};

class IncomingMultiPacketHandler {
public:
    explicit IncomingMultiPacketHandler(std::weak_ptr<core::ICommunicator> communicator);

    // Replaces the transfer of the same sender and kind, if any, by the new one. An announcement
    // whose packet count is not the one its size takes (the size / 7 rounded up), or whose size is
    // 0, is refused with a log, leaving any transfer in progress alone; returns whether the
    // transfer was taken.
    bool AddMultiPacket(std::shared_ptr<IncomingMultiPacket> transfer);

    // Adds a data packet to the sender's transfer of the packet's kind (broadcast when it is sent
    // to 255). Returns the completed message when this packet completes the transfer. A packet
    // without a transfer is dropped; one whose sequence number is outside the transfer (or, in
    // connection mode, past the packets cleared so far) or already held is dropped with a log, so
    // a completed message has every packet exactly once.
    std::optional<core::n2k::CanRawMessage> AddDataTransfer(
        uint8_t source, std::unique_ptr<core::n2k::IsoTransportProtocolDataTransfer> packet);

    // Asks the sender of a connection-mode transfer for its next packets: from the first not yet
    // received, as many as it allows per clear-to-send.
    void ClearNextPackets(IncomingMultiPacket& transfer);

    size_t GetTransfersInProgress() const { return _transfers.size(); }

private:
    std::weak_ptr<core::ICommunicator> _communicator;
    // In the order they began.
    std::vector<std::shared_ptr<IncomingMultiPacket>> _transfers;
};

}  // namespace qel::n2k
