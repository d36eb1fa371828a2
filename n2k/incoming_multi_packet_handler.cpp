#include "n2k/incoming_multi_packet_handler.h"

#include "core/icommunicator.h"

#include <easylogging++.h>

#include <algorithm>
#include <utility>

namespace qel::n2k {

using core::n2k::CanRawMessage;
using core::n2k::IsoTransportProtocolDataTransfer;

namespace {

constexpr size_t kTransferBytesPerPacket = IsoTransportProtocolDataTransfer::kDataBytes;

}  // namespace

IncomingMultiPacketHandler::IncomingMultiPacketHandler(std::weak_ptr<core::ICommunicator> communicator)
    : _communicator(std::move(communicator)) {}

bool IncomingMultiPacketHandler::AddMultiPacket(std::shared_ptr<IncomingMultiPacket> transfer) {
    if (!transfer) {
        return false;
    }
    // The count must be the one the size takes: fewer cannot hold it, more would be cleared and
    // kept for nothing, and a size of 0 has nothing to carry.
    const size_t packets = (transfer->totalSize + kTransferBytesPerPacket - 1) / kTransferBytesPerPacket;
    if (transfer->totalSize == 0 || transfer->totalPackets != packets) {
        LOG(WARNING) << "ISO transport announcement refused: " << transfer->totalSize << " bytes in "
                     << static_cast<unsigned>(transfer->totalPackets) << " packets (PGN: " << transfer->pgn
                     << ", source: " << static_cast<unsigned>(transfer->source) << ")";
        return false;
    }
    _transfers.erase(std::remove_if(_transfers.begin(), _transfers.end(),
                                    [&](const auto& existing) {
                                        return existing->source == transfer->source &&
                                               existing->broadcast == transfer->broadcast;
                                    }),
                     _transfers.end());
    _transfers.push_back(std::move(transfer));
    return true;
}

void IncomingMultiPacketHandler::ClearNextPackets(IncomingMultiPacket& transfer) {
    const unsigned next = static_cast<unsigned>(transfer.packets.size()) + 1;
    const unsigned remaining = transfer.totalPackets + 1u - next;
    const unsigned limit = transfer.maxPacketsPerClearToSend == 0 ? 0xFFu : transfer.maxPacketsPerClearToSend;
    const unsigned count = std::min(remaining, limit);
    transfer.clearedUpTo = static_cast<uint8_t>(next + count - 1);
    if (const std::shared_ptr<core::ICommunicator> communicator = _communicator.lock()) {
        auto clearToSend = std::make_unique<core::n2k::IsoTransportProtocolConnectionManagementCTS>();
        clearToSend->destinationAddress = transfer.source;
        clearToSend->numberOfPackets = static_cast<uint8_t>(count);
        clearToSend->nextPacketNumber = static_cast<uint8_t>(next);
        clearToSend->pgn = transfer.pgn;
        communicator->Send(std::move(clearToSend));
    }
}

std::optional<CanRawMessage> IncomingMultiPacketHandler::AddDataTransfer(
    uint8_t source, std::unique_ptr<IsoTransportProtocolDataTransfer> packet) {
    if (!packet) {
        return std::nullopt;
    }
    const bool broadcast = packet->destinationAddress == CanRawMessage::kGlobalAddress;
    const auto it = std::find_if(_transfers.begin(), _transfers.end(), [&](const auto& transfer) {
        return transfer->source == source && transfer->broadcast == broadcast;
    });
    if (it == _transfers.end()) {
        return std::nullopt;
    }
    IncomingMultiPacket& transfer = **it;
    const uint8_t sequence = packet->sequenceNumber;
    const bool held = std::any_of(transfer.packets.begin(), transfer.packets.end(),
                                  [sequence](const auto& other) { return other->sequenceNumber == sequence; });
    // In connection mode only the packets cleared so far may come: the next clear-to-send asks
    // from the number after the packets held, which holds only while they are 1 to that number.
    const bool outOfRange = sequence == 0 || sequence > transfer.totalPackets;
    const bool uncleared = !transfer.broadcast && sequence > transfer.clearedUpTo;
    if (outOfRange || held || uncleared) {
        const char* what = held ? " repeated" : outOfRange ? " out of range" : " not cleared";
        LOG(WARNING) << "ISO transport packet " << static_cast<unsigned>(sequence) << what
                     << ", dropped (PGN: " << transfer.pgn << ", source: " << static_cast<unsigned>(source)
                     << ", packets: " << static_cast<unsigned>(transfer.totalPackets) << ")";
        return std::nullopt;
    }
    transfer.packets.push_back(std::move(packet));
    if (transfer.packets.size() != transfer.totalPackets) {
        if (!transfer.broadcast && transfer.packets.size() == transfer.clearedUpTo) {
            ClearNextPackets(transfer);
        }
        return std::nullopt;
    }

    std::sort(transfer.packets.begin(), transfer.packets.end(),
              [](const auto& a, const auto& b) { return a->sequenceNumber < b->sequenceNumber; });
    CanRawMessage message;
    message.pgn = transfer.pgn;
    message.sourceAddress = transfer.source;
    message.destinationAddress = transfer.destination;
    message.transferMethod = transfer.destination == CanRawMessage::kGlobalAddress
                                 ? CanRawMessage::kIsoTransportBroadcast
                                 : CanRawMessage::kIsoTransportConnection;
    message.priority = 0;
    message.data.reserve(transfer.totalSize);
    for (const auto& received : transfer.packets) {
        const size_t take = std::min(kTransferBytesPerPacket, transfer.totalSize - message.data.size());
        message.data.insert(message.data.end(), received->data.begin(), received->data.begin() + take);
    }

    if (!transfer.broadcast) {
        if (const std::shared_ptr<core::ICommunicator> communicator = _communicator.lock()) {
            auto acknowledgement = std::make_unique<core::n2k::IsoTransportProtocolConnectionManagementEOM>();
            acknowledgement->destinationAddress = transfer.source;
            acknowledgement->totalMessageSize = transfer.totalSize;
            acknowledgement->totalPackets = transfer.totalPackets;
            acknowledgement->pgn = transfer.pgn;
            communicator->Send(std::move(acknowledgement));
        }
    }
    _transfers.erase(it);
    return message;
}

}  // namespace qel::n2k
