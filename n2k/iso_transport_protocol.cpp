#include "n2k/iso_transport_protocol.h"

#include "core/icommunicator.h"
#include "n2k/nmea_message_handler.h"

#include <easylogging++.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace qel::n2k {

using core::n2k::CanRawMessage;
using core::n2k::IsoTransportProtocolConnectionManagementBAM;
using core::n2k::IsoTransportProtocolConnectionManagementCTS;
using core::n2k::IsoTransportProtocolConnectionManagementRTS;
using core::n2k::IsoTransportProtocolDataTransfer;

namespace {

constexpr size_t kBytesPerPacket = IsoTransportProtocolDataTransfer::kDataBytes;

// The payload cut into data packets 1, 2, ... of 7 bytes each, the last one 0xFF-filled.
std::vector<OutgoingMultiPacket::Packet> CutIntoPackets(const std::vector<uint8_t>& payload, uint8_t destination) {
    std::vector<OutgoingMultiPacket::Packet> packets;
    for (size_t offset = 0, sequence = 1; offset < payload.size(); offset += kBytesPerPacket, ++sequence) {
        auto packet = std::make_unique<IsoTransportProtocolDataTransfer>();
        packet->destinationAddress = destination;
        packet->sequenceNumber = static_cast<uint8_t>(sequence);
        const size_t count = std::min(kBytesPerPacket, payload.size() - offset);
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(offset), count, packet->data.begin());
        packets.push_back(std::move(packet));
    }
    return packets;
}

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
      _incoming(std::move(communicator)),
      _outgoing(std::move(clock)) {}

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
    std::vector<OutgoingMultiPacket::Packet> packets = CutIntoPackets(message.data, destination);
    const std::shared_ptr<core::ICommunicator> communicator = _communicator.lock();

    if (broadcast) {
        if (communicator) {
            communicator->Send(
                Announcement<IsoTransportProtocolConnectionManagementBAM>(message, destination, packets.size()));
            for (OutgoingMultiPacket::Packet& packet : packets) {
                communicator->Send(std::move(packet));
            }
        }
        return;
    }
    if (communicator) {
        communicator->Send(
            Announcement<IsoTransportProtocolConnectionManagementRTS>(message, destination, packets.size()));
    }
    _outgoing.Add(destination, message.pgn, std::move(packets));
}

void IsoTransportProtocol::AgeOutgoingTransfers() {
    _outgoing.DeleteOld();
}

void IsoTransportProtocol::OnBroadcastAnnouncement(const IsoTransportProtocolConnectionManagementBAM& announcement) {
    _incoming.AddMultiPacket(IncomingTransfer(announcement, true));
}

void IsoTransportProtocol::OnRequestToSend(const IsoTransportProtocolConnectionManagementRTS& request) {
    if (!_incoming.AddMultiPacket(IncomingTransfer(request, false))) {
        return;
    }
    if (const std::shared_ptr<core::ICommunicator> communicator = _communicator.lock()) {
        auto clearToSend = std::make_unique<IsoTransportProtocolConnectionManagementCTS>();
        clearToSend->destinationAddress = request.sourceAddress;
        clearToSend->numberOfPackets = request.totalPackets;
        clearToSend->nextPacketNumber = 1;
        clearToSend->pgn = request.pgn;
        communicator->Send(std::move(clearToSend));
    }
}

void IsoTransportProtocol::OnClearToSend(const IsoTransportProtocolConnectionManagementCTS& clearToSend) {
    std::vector<OutgoingMultiPacket::Packet> packets = _outgoing.TakePackets(
        clearToSend.sourceAddress, clearToSend.pgn, clearToSend.nextPacketNumber, clearToSend.numberOfPackets);
    if (const std::shared_ptr<core::ICommunicator> communicator = _communicator.lock()) {
        for (OutgoingMultiPacket::Packet& packet : packets) {
            communicator->Send(std::move(packet));
        }
    }
}

void IsoTransportProtocol::OnTransferEnded(uint8_t peer, uint32_t pgn) {
    _outgoing.Remove(peer, pgn);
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
