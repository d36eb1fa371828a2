// The ISO transport protocol (ISO 11783-3) of the link: messages of transfer method 1 (broadcast
// announcement, BAM) and 2 (connection mode, RTS/CTS) in both directions.
//
// Sending: a broadcast message leaves as its announcement followed by its data packets, one at a
// time and at least 50 ms apart (the link's periodic tick hands each on once the one before has
// left and the gap has passed), one broadcast after the other. A connection-mode message leaves as
// a request to send, and its payload waits in the outgoing collection, which sends the packets the
// destination's clear-to-send asks for, again when it asks again for packets already sent, until
// the destination acknowledges the message; a peer has one session at a time, so a second message
// to it waits until the first has ended (OutgoingMultiPacketCollection bounds the waits and shares
// its room fairly among the peers). A session that its peer keeps going past its limit is ended
// with an abort (reason: time-out), one whose peer asks again too often with an abort (reason:
// retransmit limit), one whose peer asks for packets the session does not have (packet 0, past
// the last, or more than are left) with an abort (reason: bad sequence number) before anything of
// it is sent; these are the only aborts sent.
// Every announcement, request and packet is a single-frame message of its own, sent through the
// bus interface, so it joins the send queue behind what is already there and gets the own address
// when it leaves.
//
// Receiving: the six transport link commands hand their messages here. A request to send is
// answered at once with a clear-to-send for as many packets as the sender allows per
// clear-to-send, and each window received asks for the next; a completed connection-mode transfer
// is acknowledged; every completed message is queued as an incoming message of the message
// handler, from where it reaches the link's and the core's commands like any other. No abort is
// sent for an incoming transfer.
#pragma once

#include "base/isystem_time.h"
#include "core/n2k/can_raw_message.h"
#include "core/n2k/iso_transport_protocol.h"
#include "n2k/iiso_transport.h"
#include "n2k/incoming_multi_packet_handler.h"
#include "n2k/outgoing_multi_packet_collection.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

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
    // Drops outgoing transfers that waited too long, ends sessions whose destination has stopped
    // answering or kept them past their limit (the latter with an abort), and starts the next.
    void AgeOutgoingTransfers() override;
    // Ends timed-out sessions (starting the next ones) and hands on the next broadcast packet when
    // it is due.
    void Tick() override;

    // What the transport link commands do with their messages.
    void OnBroadcastAnnouncement(const core::n2k::IsoTransportProtocolConnectionManagementBAM& announcement);
    void OnRequestToSend(const core::n2k::IsoTransportProtocolConnectionManagementRTS& request);
    void OnClearToSend(const core::n2k::IsoTransportProtocolConnectionManagementCTS& clearToSend);
    // The peer's end-of-message acknowledgement ends its session for the PGN.
    void OnEndOfMessage(uint8_t peer, uint32_t pgn);
    // The peer's abort ends every transfer to it for the PGN.
    void OnAbort(uint8_t peer, uint32_t pgn);
    void OnDataTransfer(std::unique_ptr<core::n2k::IsoTransportProtocolDataTransfer> packet);

    const IncomingMultiPacketHandler& GetIncoming() const { return _incoming; }
    const OutgoingMultiPacketCollection& GetOutgoing() const { return _outgoing; }
    size_t BroadcastsWaiting() const { return _broadcasts.size(); }

    // Least time between two frames of a broadcast.
    static constexpr std::chrono::milliseconds kBroadcastGap{50};
    // Broadcasts kept at once; more are refused.
    static constexpr size_t kMaxBroadcasts = 16;

private:
    // The announcement until it has gone, then packets `next` to `packets`, built as they go.
    struct Broadcast {
        std::unique_ptr<core::n2k::IsoTransportProtocolConnectionManagementBAM> announcement;
        std::vector<uint8_t> payload;
        size_t packets = 0;
        size_t next = 1;
    };

    void _SendRequestToSend(const OutgoingMultiPacket* transfer);
    void _SendAbort(uint8_t destination, uint32_t pgn, uint8_t reason);
    // Tells each peer whose transfer was dropped unstarted that its request was turned down.
    void _AnswerDropped();
    void _PaceBroadcasts();
    bool _SendQueuesEmpty() const;

    std::weak_ptr<core::ICommunicator> _communicator;
    std::weak_ptr<NmeaMessageHandler> _messageHandler;
    std::shared_ptr<const base::ISystemTime> _clock;
    IncomingMultiPacketHandler _incoming;
    OutgoingMultiPacketCollection _outgoing;
    std::deque<Broadcast> _broadcasts;
    // When the last broadcast frame was handed on, and the first tick that found it gone.
    std::optional<std::chrono::steady_clock::time_point> _broadcastHandedOn;
    std::optional<std::chrono::steady_clock::time_point> _broadcastGoneBy;
};

}  // namespace qel::n2k
