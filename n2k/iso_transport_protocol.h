// The ISO transport protocol (ISO 11783-3) of the link: messages of transfer method 1 (broadcast
// announcement, BAM) and 2 (connection mode, RTS/CTS) in both directions.
//
// Sending: a broadcast message leaves as its announcement followed at once by all its data packets;
// a connection-mode message leaves as a request to send, and its packets wait in the outgoing
// collection until the destination's clear-to-send asks for them. Every announcement, request and
// packet is a single-frame message of its own, sent through the bus interface, so it joins the
// send queue behind what is already there and gets the own address when it leaves.
//
// Receiving: the six transport link commands hand their messages here. A request to send is
// answered at once with one clear-to-send for all packets; a completed connection-mode transfer
// is acknowledged; every completed message is queued as an incoming message of the message
// handler, from where it reaches the link's and the core's commands like any other. No abort is
// ever sent.
#pragma once

#include "base/isystem_time.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/iso_transport_protocol.h"
#include "n2k/iiso_transport.h"
#include "n2k/incoming_multi_packet_handler.h"
#include "n2k/outgoing_multi_packet_collection.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qel::core {
class ICommunicator;
}  // namespace qel::core

namespace qel::n2k {

class NmeaMessageHandler;

class IsoTransportProtocol : public IIsoTransport {
public:
    // 8-bit sequence numbers: at most 255 packets of 7 bytes.
    static constexpr size_t kMaxPayload = 255 * core::n2k::IsoTransportProtocolDataTransfer::kDataBytes;

    // Without a clock the steady clock is used; tests give a fake one.
    IsoTransportProtocol(std::weak_ptr<core::ICommunicator> communicator,
                         std::weak_ptr<NmeaMessageHandler> messageHandler,
                         std::shared_ptr<const base::ISystemTime> clock = nullptr);

    // Announces the message (broadcast or request to send) and queues or keeps its packets. An
    // empty payload, or one over kMaxPayload bytes, cannot be carried and is dropped with a log.
    void SendMultiPacket(const core::n2k::CanRawMessage& message) override;
    // Drops outgoing transfers whose destination has not ended them within 5 s.
    void AgeOutgoingTransfers() override;

    // What the transport link commands do with their messages.
    void OnBroadcastAnnouncement(const core::n2k::IsoTransportProtocolConnectionManagementBAM& announcement);
    void OnRequestToSend(const core::n2k::IsoTransportProtocolConnectionManagementRTS& request);
    void OnClearToSend(const core::n2k::IsoTransportProtocolConnectionManagementCTS& clearToSend);
    // End-of-message acknowledgement or abort from the peer: its transfers for the PGN end.
    void OnTransferEnded(uint8_t peer, uint32_t pgn);
    void OnDataTransfer(std::unique_ptr<core::n2k::IsoTransportProtocolDataTransfer> packet);

    const IncomingMultiPacketHandler& GetIncoming() const { return _incoming; }
    const OutgoingMultiPacketCollection& GetOutgoing() const { return _outgoing; }

private:
    std::weak_ptr<core::ICommunicator> _communicator;
    std::weak_ptr<NmeaMessageHandler> _messageHandler;
    IncomingMultiPacketHandler _incoming;
    OutgoingMultiPacketCollection _outgoing;
};

}  // namespace qel::n2k
