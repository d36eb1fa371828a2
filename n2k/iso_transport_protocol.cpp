#include "n2k/iso_transport_protocol.h"

#include "base/system_time_provider.h"
#include "core/icommunicator.h"
#include "core/n2k/nmea_iso_acknowledgement.h"
#include "n2k/link_answers.h"
#include "n2k/nmea_message_handler.h"

#include <easylogging++.h>

#include <utility>
#include <vector>

namespace qel::n2k {

using core::n2k::CanRawMessage;
using core::n2k::IsoTransportProtocolConnectionManagementAbort;
using core::n2k::IsoTransportProtocolConnectionManagementBAM;
using core::n2k::IsoTransportProtocolConnectionManagementCTS;
using core::n2k::IsoTransportProtocolConnectionManagementRTS;
using core::n2k::IsoTransportProtocolDataTransfer;

namespace {

template <typename TAnnouncement>
std::unique_ptr<TAnnouncement> Announcement(const CanRawMessage& message, uint8_t destination, size_t packets) {
    auto announcement = std::make_unique<TAnnouncement>();
    announcement->destinationAddress = destination;
    announcement->totalMessageSize = static_cast<uint16_t>(message.data.size());
    announcement->totalPackets = static_cast<uint8_t>(packets);
    announcement->pgn = message.pgn;
    return announcement;
}

template <typename TAnnouncement>
std::shared_ptr<IncomingMultiPacket> IncomingTransfer(const TAnnouncement& announcement, bool broadcast) {
    auto transfer = std::make_shared<IncomingMultiPacket>();
    transfer->totalSize = announcement.totalMessageSize;
    transfer->totalPackets = announcement.totalPackets;
    transfer->pgn = announcement.pgn;
    transfer->source = announcement.sourceAddress;
    transfer->destination = announcement.destinationAddress;
    transfer->broadcast = broadcast;
    return transfer;
}

}  // namespace

IsoTransportProtocol::IsoTransportProtocol(std::weak_ptr<core::ICommunicator> communicator,
                                           std::weak_ptr<NmeaMessageHandler> messageHandler,
                                           std::shared_ptr<const base::ISystemTime> clock)
    : _communicator(communicator),
      _messageHandler(std::move(messageHandler)),
      _clock(clock ? clock : std::make_shared<base::SystemTimeProvider>()),
      _incoming(std::move(communicator)),
      _outgoing(_clock) {}

void IsoTransportProtocol::SendMultiPacket(const CanRawMessage& message) {
    LOG(TRACE) << "Multi packet to transmit! Destination:" << static_cast<unsigned>(message.destinationAddress)
               << " Source:" << static_cast<unsigned>(message.sourceAddress);
    if (message.data.empty() || message.data.size() > kMaxPayload) {
        LOG(ERROR) << "ISO transport cannot carry " << message.data.size() << " bytes (1 to " << kMaxPayload
                   << "); PGN " << message.pgn << " dropped.";
        return;
    }
    const bool broadcast = message.transferMethod == CanRawMessage::kIsoTransportBroadcast;
    const uint8_t destination = broadcast ? CanRawMessage::kGlobalAddress : message.destinationAddress;
    const size_t count = OutgoingMultiPacket::PacketCount(message.data.size());

    if (broadcast) {
        if (_broadcasts.size() >= kMaxBroadcasts) {
            LOG(WARNING) << "ISO transport: " << _broadcasts.size() << " broadcasts waiting; PGN " << message.pgn
                         << " dropped.";
            return;
        }
        Broadcast entry;
        entry.announcement = Announcement<IsoTransportProtocolConnectionManagementBAM>(message, destination, count);
        entry.payload = message.data;
        entry.packets = count;
        _broadcasts.push_back(std::move(entry));
        _PaceBroadcasts();
        return;
    }
    const auto added = _outgoing.Add(destination, message.pgn, message.data);
    _AnswerDropped();
    if (added == OutgoingMultiPacketCollection::AddResult::Started) {
        if (const std::shared_ptr<core::ICommunicator> communicator = _communicator.lock()) {
            communicator->Send(Announcement<IsoTransportProtocolConnectionManagementRTS>(message, destination, count));
        }
    }
}

void IsoTransportProtocol::_SendRequestToSend(const OutgoingMultiPacket* transfer) {
    if (!transfer) {
        return;
    }
    const std::shared_ptr<core::ICommunicator> communicator = _communicator.lock();
    if (!communicator) {
        return;
    }
    auto request = std::make_unique<IsoTransportProtocolConnectionManagementRTS>();
    request->destinationAddress = transfer->destination;
    request->totalMessageSize = transfer->totalSize;
    request->totalPackets = transfer->totalPackets;
    request->pgn = transfer->pgn;
    communicator->Send(std::move(request));
}

void IsoTransportProtocol::_SendAbort(uint8_t destination, uint32_t pgn, uint8_t reason) {
    if (const std::shared_ptr<core::ICommunicator> communicator = _communicator.lock()) {
        auto abort = std::make_unique<IsoTransportProtocolConnectionManagementAbort>();
        abort->destinationAddress = destination;
        abort->pgn = pgn;
        abort->reason = reason;
        communicator->Send(std::move(abort));
    }
}

void IsoTransportProtocol::_AnswerDropped() {
    for (const OutgoingMultiPacketCollection::Dropped& dropped : _outgoing.TakeDropped()) {
        SendIsoRefusal(_communicator, dropped.destination, dropped.pgn,
                       core::n2k::NmeaIsoAcknowledgement::kCannotRespond);
    }
}

// A session cut at its limit is still kept going by its destination, which is told with an abort
// (reason: time-out) before anything else goes to it; one that went quiet ends without a word.
// A transfer that waited too long is turned down.
void IsoTransportProtocol::AgeOutgoingTransfers() {
    const OutgoingMultiPacketCollection::Aged aged = _outgoing.DeleteOld();
    for (const OutgoingMultiPacketCollection::Aged::Cut& cut : aged.cut) {
        _SendAbort(cut.destination, cut.pgn, IsoTransportProtocolConnectionManagementAbort::kReasonTimeout);
    }
    _AnswerDropped();
    for (const OutgoingMultiPacket* started : aged.started) {
        _SendRequestToSend(started);
    }
}

void IsoTransportProtocol::Tick() {
    AgeOutgoingTransfers();
    _PaceBroadcasts();
}

bool IsoTransportProtocol::_SendQueuesEmpty() const {
    const std::shared_ptr<NmeaMessageHandler> handler = _messageHandler.lock();
    const std::shared_ptr<core::ICommunicator> communicator = _communicator.lock();
    return (!handler || handler->SendQueueSize() == 0) && (!communicator || communicator->GetTxQueueSize() == 0);
}

// The previous broadcast frame counts as gone at the first call that finds both send queues
// empty; the next one is handed on no sooner than kBroadcastGap after that, so that the frames
// are at least that far apart on the bus whatever waited in the queues.
void IsoTransportProtocol::_PaceBroadcasts() {
    if (_broadcasts.empty()) {
        return;
    }
    const auto now = _clock->Now();
    if (_broadcastHandedOn && !_broadcastGoneBy) {
        if (!_SendQueuesEmpty()) {
            return;
        }
        _broadcastGoneBy = now;
    }
    if (_broadcastGoneBy && now < *_broadcastGoneBy + kBroadcastGap) {
        return;
    }
    const std::shared_ptr<core::ICommunicator> communicator = _communicator.lock();
    if (!communicator) {
        return;
    }
    Broadcast& broadcast = _broadcasts.front();
    if (broadcast.announcement) {
        communicator->Send(std::move(broadcast.announcement));
    } else {
        communicator->Send(
            OutgoingMultiPacket::DataPacket(broadcast.payload, static_cast<uint8_t>(broadcast.next),
                                            CanRawMessage::kGlobalAddress));
        ++broadcast.next;
    }
    if (!broadcast.announcement && broadcast.next > broadcast.packets) {
        _broadcasts.pop_front();
    }
    _broadcastHandedOn = now;
    _broadcastGoneBy.reset();
}

void IsoTransportProtocol::OnBroadcastAnnouncement(const IsoTransportProtocolConnectionManagementBAM& announcement) {
    _incoming.AddMultiPacket(IncomingTransfer(announcement, true));
}

void IsoTransportProtocol::OnRequestToSend(const IsoTransportProtocolConnectionManagementRTS& request) {
    std::shared_ptr<IncomingMultiPacket> transfer = IncomingTransfer(request, false);
    transfer->maxPacketsPerClearToSend = request.maxPacketsPerClearToSend;
    if (_incoming.AddMultiPacket(transfer)) {
        _incoming.ClearNextPackets(*transfer);
    }
}

// A destination that asked for packets outside the session (reason: bad sequence number), or
// again for packets already sent once too often (reason: retransmit limit), is told with an abort,
// and the next transfer to it starts.
void IsoTransportProtocol::OnClearToSend(const IsoTransportProtocolConnectionManagementCTS& clearToSend) {
    OutgoingMultiPacketCollection::Cleared cleared = _outgoing.ClearToSend(
        clearToSend.sourceAddress, clearToSend.pgn, clearToSend.nextPacketNumber, clearToSend.numberOfPackets);
    if (cleared.abortReason) {
        _SendAbort(clearToSend.sourceAddress, clearToSend.pgn, *cleared.abortReason);
        _SendRequestToSend(cleared.started);
        return;
    }
    if (const std::shared_ptr<core::ICommunicator> communicator = _communicator.lock()) {
        for (OutgoingMultiPacket::Packet& packet : cleared.packets) {
            communicator->Send(std::move(packet));
        }
    }
}

void IsoTransportProtocol::OnEndOfMessage(uint8_t peer, uint32_t pgn) {
    _SendRequestToSend(_outgoing.EndActive(peer, pgn));
}

void IsoTransportProtocol::OnAbort(uint8_t peer, uint32_t pgn) {
    const OutgoingMultiPacket* started = nullptr;
    _outgoing.Remove(peer, pgn, &started);
    _SendRequestToSend(started);
}
void IsoTransportProtocol::OnDataTransfer(std::unique_ptr<IsoTransportProtocolDataTransfer> packet) {
    if (!packet) {
        return;
    }
    const uint8_t source = packet->sourceAddress;
    std::optional<CanRawMessage> message = _incoming.AddDataTransfer(source, std::move(packet));
    if (!message) {
        return;
    }
    if (const std::shared_ptr<NmeaMessageHandler> handler = _messageHandler.lock()) {
        handler->QueueIncoming(*message);
    }
}

}  // namespace qel::n2k
