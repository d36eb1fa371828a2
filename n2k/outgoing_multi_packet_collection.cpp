#include "n2k/outgoing_multi_packet_collection.h"

#include "base/system_time_provider.h"

#include <easylogging++.h>

#include <algorithm>
#include <utility>

namespace qel::n2k {

using core::n2k::IsoTransportProtocolDataTransfer;

namespace {

constexpr size_t kBytesPerPacket = IsoTransportProtocolDataTransfer::kDataBytes;

// What the line says of a transfer dropped because the pool was full: the newcomer refused, or
// the waiting transfer that gave way to it.
std::string PoolFull(size_t held, uint32_t pgn, unsigned destination) {
    return std::to_string(held) + " transfers waiting; PGN " + std::to_string(pgn) + " to " +
           std::to_string(destination) + " dropped.";
}

}  // namespace

OutgoingMultiPacket::Packet OutgoingMultiPacket::DataPacket(const std::vector<uint8_t>& payload, uint8_t sequence,
                                                            uint8_t destination) {
    auto packet = std::make_unique<IsoTransportProtocolDataTransfer>();
    packet->destinationAddress = destination;
    packet->sequenceNumber = sequence;
    const size_t offset = (static_cast<size_t>(sequence) - 1) * kBytesPerPacket;
    if (sequence > 0 && offset < payload.size()) {
        const size_t count = std::min(kBytesPerPacket, payload.size() - offset);
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(offset), count, packet->data.begin());
    }
    return packet;
}

size_t OutgoingMultiPacket::PacketCount(size_t size) {
    return (size + kBytesPerPacket - 1) / kBytesPerPacket;
}

OutgoingMultiPacketCollection::OutgoingMultiPacketCollection(std::shared_ptr<const base::ISystemTime> clock)
    : _clock(clock ? std::move(clock) : std::make_shared<base::SystemTimeProvider>()) {}

bool OutgoingMultiPacketCollection::_HasActive(uint8_t destination) const {
    return std::any_of(_transfers.begin(), _transfers.end(), [&](const auto& transfer) {
        return transfer->active && transfer->destination == destination;
    });
}

OutgoingMultiPacketCollection::Transfers::iterator OutgoingMultiPacketCollection::_FindActive(uint8_t destination,
                                                                                           uint32_t pgn) {
    return std::find_if(_transfers.begin(), _transfers.end(), [&](const auto& transfer) {
        return transfer->active && transfer->destination == destination && transfer->pgn == pgn;
    });
}

template <typename Predicate>
void OutgoingMultiPacketCollection::_EraseIf(Predicate drop) {
    _transfers.erase(std::remove_if(_transfers.begin(), _transfers.end(),
                                    [&](const auto& transfer) {
                                        if (!drop(*transfer)) {
                                            return false;
                                        }
                                        _pool.Remove(transfer->id);
                                        return true;
                                    }),
                     _transfers.end());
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
    OutgoingMultiPacket& transfer = **next;
    transfer.active = true;
    transfer.started = _clock->Now();
    transfer.deadline = transfer.started + kResponseTimeout;
    _pool.SetEvictable(transfer.id, false);
    return &transfer;
}

void OutgoingMultiPacketCollection::_LogDropped(const std::string& what) {
    const size_t times = _droppedLines.Add(_clock->Now());
    if (times == 1) {
        LOG(WARNING) << "ISO transport: " << what;
    } else if (times > 1) {
        LOG(WARNING) << "ISO transport: " << what << " (" << times - 1 << " more dropped since the line before)";
    }
}

OutgoingMultiPacketCollection::AddResult OutgoingMultiPacketCollection::Add(uint8_t destination, uint32_t pgn,
                                                                            std::vector<uint8_t> payload) {
    const uint64_t id = ++_nextId;
    const auto admission = _pool.Admit(destination, id, true);
    if (!admission) {
        const size_t held = _pool.Count(destination);
        if (held >= kMaxTransfersPerDestination) {
            _LogDropped(std::to_string(held) + " transfers to " + std::to_string(destination) + " waiting; PGN " +
                        std::to_string(pgn) + " dropped.");
        } else {
            _LogDropped(PoolFull(_transfers.size(), pgn, destination));
        }
        _dropped.push_back({destination, pgn});
        return AddResult::Refused;
    }
    if (admission.evicted) {
        // A waiting transfer of the peer holding the most: it has sent nothing yet.
        _EraseIf([&](const OutgoingMultiPacket& transfer) {
            if (transfer.id != *admission.evicted) {
                return false;
            }
            _LogDropped(PoolFull(_transfers.size(), transfer.pgn, transfer.destination));
            _dropped.push_back({transfer.destination, transfer.pgn});
            return true;
        });
    }
    auto transfer = std::make_unique<OutgoingMultiPacket>();
    transfer->id = id;
    transfer->destination = destination;
    transfer->pgn = pgn;
    transfer->totalSize = static_cast<uint16_t>(payload.size());
    transfer->totalPackets = static_cast<uint8_t>(OutgoingMultiPacket::PacketCount(payload.size()));
    transfer->payload = std::move(payload);
    transfer->created = _clock->Now();
    _transfers.push_back(std::move(transfer));
    return _StartNext(destination) ? AddResult::Started : AddResult::Queued;
}

OutgoingMultiPacketCollection::Cleared OutgoingMultiPacketCollection::_EndAtClearToSend(Transfers::iterator it,
                                                                                       uint8_t reason) {
    Cleared cleared;
    const uint8_t destination = (*it)->destination;
    _pool.Remove((*it)->id);
    _transfers.erase(it);
    cleared.abortReason = reason;
    cleared.started = _StartNext(destination);
    return cleared;
}

// Every number of the clear-to-send is checked against the session before anything is sent: a
// peer that names packet 0, or asks for 255 packets of a short session, gets nothing but the
// abort, so that one frame of it can never draw more than the session once.
OutgoingMultiPacketCollection::Cleared OutgoingMultiPacketCollection::ClearToSend(uint8_t destination, uint32_t pgn,
                                                                                 uint8_t nextPacket, uint8_t count) {
    const auto it = _FindActive(destination, pgn);
    if (it == _transfers.end()) {
        return {};
    }
    OutgoingMultiPacket& transfer = **it;
    transfer.deadline = _clock->Now() + (count == 0 ? kHoldTimeout : kResponseTimeout);
    if (count == 0) {
        return {};
    }
    const unsigned first = nextPacket;
    const unsigned last = first + count - 1u;
    if (first == 0 || last > transfer.totalPackets) {
        LOG(WARNING) << "ISO transport: PGN " << pgn << " to " << static_cast<unsigned>(destination)
                     << " asked for packets " << first << " to " << last << " of "
                     << static_cast<unsigned>(transfer.totalPackets) << ", session aborted.";
        return _EndAtClearToSend(it, kAbortBadSequence);
    }
    if (first <= transfer.highestSent && ++transfer.repeats > kMaxRepeats) {
        LOG(WARNING) << "ISO transport: PGN " << pgn << " to " << static_cast<unsigned>(destination)
                     << " asked again for packets sent more than " << kMaxRepeats << " times, session aborted.";
        return _EndAtClearToSend(it, kAbortRetransmitLimit);
    }
    Cleared cleared;
    for (unsigned number = first; number <= last; ++number) {
        cleared.packets.push_back(
            OutgoingMultiPacket::DataPacket(transfer.payload, static_cast<uint8_t>(number), destination));
    }
    transfer.highestSent = std::max(transfer.highestSent, static_cast<uint8_t>(last));
    return cleared;
}

const OutgoingMultiPacket* OutgoingMultiPacketCollection::EndActive(uint8_t destination, uint32_t pgn) {
    const auto it = _FindActive(destination, pgn);
    if (it == _transfers.end()) {
        return nullptr;
    }
    _pool.Remove((*it)->id);
    _transfers.erase(it);
    return _StartNext(destination);
}

size_t OutgoingMultiPacketCollection::Remove(uint8_t destination, uint32_t pgn, const OutgoingMultiPacket** started) {
    const size_t before = _transfers.size();
    _EraseIf([&](const OutgoingMultiPacket& transfer) {
        return transfer.destination == destination && transfer.pgn == pgn;
    });
    const OutgoingMultiPacket* next = _StartNext(destination);
    if (started) {
        *started = next;
    }
    return before - _transfers.size();
}

std::vector<OutgoingMultiPacketCollection::Dropped> OutgoingMultiPacketCollection::TakeDropped() {
    std::vector<Dropped> taken;
    taken.swap(_dropped);
    return taken;
}

OutgoingMultiPacketCollection::Aged OutgoingMultiPacketCollection::DeleteOld() {
    const auto now = _clock->Now();
    Aged aged;
    std::vector<uint8_t> freed;
    // Everything due goes in one pass before anything starts, so that a transfer whose wait ends
    // now is not started in place of an ended session.
    _EraseIf([&](const OutgoingMultiPacket& transfer) {
        const unsigned destination = transfer.destination;
        if (!transfer.active) {
            if (now - transfer.created <= kWaitLimit) {
                return false;
            }
            LOG(WARNING) << "ISO transport: PGN " << transfer.pgn << " to " << destination << " not started within "
                         << kWaitLimit.count() << " ms, transfer dropped.";
            _dropped.push_back({transfer.destination, transfer.pgn});
            return true;
        }
        if (now > transfer.deadline) {
            LOG(WARNING) << "ISO transport: PGN " << transfer.pgn << " to " << destination
                         << " timed out, transfer dropped.";
        } else if (now - transfer.started > kSessionLimit) {
            LOG(WARNING) << "ISO transport: PGN " << transfer.pgn << " to " << destination << " kept going past "
                         << kSessionLimit.count() << " ms, session aborted.";
            aged.cut.push_back({transfer.destination, transfer.pgn});
        } else {
            return false;
        }
        freed.push_back(transfer.destination);
        return true;
    });
    for (const uint8_t destination : freed) {
        if (const OutgoingMultiPacket* next = _StartNext(destination)) {
            aged.started.push_back(next);
        }
    }
    return aged;
}

}  // namespace qel::n2k
