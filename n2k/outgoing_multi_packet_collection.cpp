#include "n2k/outgoing_multi_packet_collection.h"

#include "base/system_time_provider.h"

#include <easylogging++.h>

#include <algorithm>
#include <utility>

namespace qel::n2k {

OutgoingMultiPacketCollection::OutgoingMultiPacketCollection(std::shared_ptr<const base::ISystemTime> clock)
    : _clock(clock ? std::move(clock) : std::make_shared<base::SystemTimeProvider>()) {}

bool OutgoingMultiPacketCollection::_HasActive(uint8_t destination) const {
    return std::any_of(_transfers.begin(), _transfers.end(), [&](const auto& transfer) {
        return transfer->active && transfer->destination == destination;
    });
}

const OutgoingMultiPacket* OutgoingMultiPacketCollection::_StartNext(uint8_t destination) {
    if (_HasActive(destination)) {
        return nullptr;
    }
    const auto next = std::find_if(_transfers.begin(), _transfers.end(),
                                   [&](const auto& transfer) { return transfer->destination == destination; });
    if (next == _transfers.end()) {
        return nullptr;
    }
    (*next)->active = true;
    (*next)->started = _clock->Now();
    (*next)->deadline = (*next)->started + kResponseTimeout;
    return next->get();
}

OutgoingMultiPacketCollection::AddResult OutgoingMultiPacketCollection::Add(uint8_t destination, uint32_t pgn,
                                                                            uint16_t totalSize,
                                                                            std::vector<Packet> packets) {
    const auto toDestination = static_cast<size_t>(std::count_if(
        _transfers.begin(), _transfers.end(),
        [&](const auto& transfer) { return transfer->destination == destination; }));
    if (toDestination >= kMaxTransfersPerDestination) {
        LOG(WARNING) << "ISO transport: " << toDestination << " transfers to " << static_cast<unsigned>(destination)
                     << " waiting; PGN " << pgn << " dropped.";
        return AddResult::Refused;
    }
    if (_transfers.size() >= kMaxTransfers) {
        LOG(WARNING) << "ISO transport: " << _transfers.size() << " transfers waiting; PGN " << pgn << " to "
                     << static_cast<unsigned>(destination) << " dropped.";
        return AddResult::Refused;
    }
    auto transfer = std::make_unique<OutgoingMultiPacket>();
    transfer->destination = destination;
    transfer->pgn = pgn;
    transfer->totalSize = totalSize;
    transfer->totalPackets = static_cast<uint8_t>(packets.size());
    transfer->created = _clock->Now();
    for (Packet& packet : packets) {
        if (packet) {
            const uint8_t sequence = packet->sequenceNumber;
            transfer->packets[sequence] = std::move(packet);
        }
    }
    _transfers.push_back(std::move(transfer));
    return _StartNext(destination) ? AddResult::Started : AddResult::Queued;
}

std::vector<OutgoingMultiPacketCollection::Packet> OutgoingMultiPacketCollection::TakePackets(uint8_t destination,
                                                                                             uint32_t pgn,
                                                                                             uint8_t nextPacket,
                                                                                             uint8_t count) {
    std::vector<Packet> taken;
    const auto it = std::find_if(_transfers.begin(), _transfers.end(), [&](const auto& transfer) {
        return transfer->active && transfer->destination == destination && transfer->pgn == pgn;
    });
    if (it == _transfers.end()) {
        return taken;
    }
    (*it)->deadline = _clock->Now() + (count == 0 ? kHoldTimeout : kResponseTimeout);
    std::map<uint8_t, Packet>& packets = (*it)->packets;
    const unsigned last = std::min<unsigned>(255u, static_cast<unsigned>(nextPacket) + count - 1u);
    for (unsigned number = nextPacket; count > 0 && number <= last; ++number) {
        const auto packet = packets.find(static_cast<uint8_t>(number));
        if (packet != packets.end()) {
            taken.push_back(std::move(packet->second));
            packets.erase(packet);
        }
    }
    return taken;
}

const OutgoingMultiPacket* OutgoingMultiPacketCollection::EndActive(uint8_t destination, uint32_t pgn) {
    const auto it = std::find_if(_transfers.begin(), _transfers.end(), [&](const auto& transfer) {
        return transfer->active && transfer->destination == destination && transfer->pgn == pgn;
    });
    if (it == _transfers.end()) {
        return nullptr;
    }
    _transfers.erase(it);
    return _StartNext(destination);
}

size_t OutgoingMultiPacketCollection::Remove(uint8_t destination, uint32_t pgn, const OutgoingMultiPacket** started) {
    const size_t before = _transfers.size();
    _transfers.erase(std::remove_if(_transfers.begin(), _transfers.end(),
                                    [&](const auto& transfer) {
                                        return transfer->destination == destination && transfer->pgn == pgn;
                                    }),
                     _transfers.end());
    const OutgoingMultiPacket* next = _StartNext(destination);
    if (started) {
        *started = next;
    }
    return before - _transfers.size();
}

OutgoingMultiPacketCollection::Aged OutgoingMultiPacketCollection::DeleteOld() {
    const auto now = _clock->Now();
    Aged aged;
    std::vector<uint8_t> freed;
    // Everything due goes in one pass before anything starts, so that a transfer whose wait ends
    // now is not started in place of an ended session.
    _transfers.erase(
        std::remove_if(_transfers.begin(), _transfers.end(),
                       [&](const auto& transfer) {
                           const unsigned destination = transfer->destination;
                           if (!transfer->active) {
                               if (now - transfer->created <= kWaitLimit) {
                                   return false;
                               }
                               LOG(WARNING) << "ISO transport: PGN " << transfer->pgn << " to " << destination
                                            << " not started within " << kWaitLimit.count()
                                            << " ms, transfer dropped.";
                               return true;
                           }
                           if (now > transfer->deadline) {
                               LOG(WARNING) << "ISO transport: PGN " << transfer->pgn << " to " << destination
                                            << " timed out, transfer dropped.";
                           } else if (now - transfer->started > kSessionLimit) {
                               LOG(WARNING) << "ISO transport: PGN " << transfer->pgn << " to " << destination
                                            << " kept going past " << kSessionLimit.count()
                                            << " ms, session aborted.";
                               aged.cut.push_back({transfer->destination, transfer->pgn});
                           } else {
                               return false;
                           }
                           freed.push_back(transfer->destination);
                           return true;
                       }),
        _transfers.end());
    for (const uint8_t destination : freed) {
        if (const OutgoingMultiPacket* next = _StartNext(destination)) {
            aged.started.push_back(next);
        }
    }
    return aged;
}

}  // namespace qel::n2k
