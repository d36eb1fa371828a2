#include "n2k/outgoing_multi_packet_collection.h"

#include "base/system_time_provider.h"

#include <algorithm>
#include <utility>

namespace qel::n2k {

OutgoingMultiPacketCollection::OutgoingMultiPacketCollection(std::shared_ptr<const base::ISystemTime> clock)
    : _clock(clock ? std::move(clock) : std::make_shared<base::SystemTimeProvider>()) {}

void OutgoingMultiPacketCollection::Add(uint8_t destination, uint32_t pgn, std::vector<Packet> packets) {
    auto transfer = std::make_unique<OutgoingMultiPacket>();
    transfer->destination = destination;
    transfer->pgn = pgn;
    transfer->created = _clock->Now();
    for (Packet& packet : packets) {
        if (packet) {
            const uint8_t sequence = packet->sequenceNumber;
            transfer->packets[sequence] = std::move(packet);
        }
    }
    _transfers.push_back(std::move(transfer));
}

std::vector<OutgoingMultiPacketCollection::Packet> OutgoingMultiPacketCollection::TakePackets(uint8_t destination,
                                                                                             uint32_t pgn,
                                                                                             uint8_t nextPacket,
                                                                                             uint8_t count) {
    std::vector<Packet> taken;
    const auto it = std::find_if(_transfers.begin(), _transfers.end(), [&](const auto& transfer) {
        return transfer->destination == destination && transfer->pgn == pgn;
    });
    if (it == _transfers.end()) {
        return taken;
    }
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

size_t OutgoingMultiPacketCollection::Remove(uint8_t destination, uint32_t pgn) {
    const size_t before = _transfers.size();
    _transfers.erase(std::remove_if(_transfers.begin(), _transfers.end(),
                                    [&](const auto& transfer) {
                                        return transfer->destination == destination && transfer->pgn == pgn;
                                    }),
                     _transfers.end());
    return before - _transfers.size();
}

void OutgoingMultiPacketCollection::DeleteOld() {
    const auto now = _clock->Now();
    _transfers.erase(std::remove_if(_transfers.begin(), _transfers.end(),
                                    [&](const auto& transfer) {
                                        return std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   now - transfer->created) > kLifetime;
                                    }),
                     _transfers.end());
}

}  // namespace qel::n2k
