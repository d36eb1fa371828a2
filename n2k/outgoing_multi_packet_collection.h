// The outgoing connection-mode transfers of the ISO transport protocol that wait for their peer's
// clear-to-send: the data packets not yet sent, by sequence number. A transfer ends with the
// peer's end-of-message acknowledgement or abort, or is dropped when it has waited too long.
#pragma once

#include "base/isystem_time.h"
#include "core/n2k/iso_transport_protocol.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace qel::n2k {

struct OutgoingMultiPacket {
    using Packet = std::unique_ptr<core::n2k::IsoTransportProtocolDataTransfer>;

    uint8_t destination = 0;
    uint32_t pgn = 0;
    // The packets not yet sent, by sequence number.
    std::map<uint8_t, Packet> packets;
    std::chrono::steady_clock::time_point created;
};

class OutgoingMultiPacketCollection {
public:
    using Packet = OutgoingMultiPacket::Packet;

    // A transfer older than this (in whole milliseconds) is dropped by DeleteOld.
    static constexpr std::chrono::milliseconds kLifetime{5000};

    // Without a clock the steady clock is used; tests give a fake one.
    explicit OutgoingMultiPacketCollection(std::shared_ptr<const base::ISystemTime> clock = nullptr);

    // Appends a transfer created now with the packets, keyed by their sequence numbers.
    void Add(uint8_t destination, uint32_t pgn, std::vector<Packet> packets);
    // The packets a clear-to-send asks for, from nextPacket on, count of them and none past 255,
    // taken out of the oldest transfer to the destination for the PGN, in ascending order. Numbers
    // the transfer does not hold, or whose packets were taken before, are skipped.
    std::vector<Packet> TakePackets(uint8_t destination, uint32_t pgn, uint8_t nextPacket, uint8_t count);
    // Removes every transfer to the destination for the PGN; returns how many.
    size_t Remove(uint8_t destination, uint32_t pgn);
    // Removes the transfers older than kLifetime, keeping the order of the rest.
    void DeleteOld();

    size_t Size() const { return _transfers.size(); }

private:
    std::shared_ptr<const base::ISystemTime> _clock;
    // In creation order; several may share destination and PGN, the oldest answers.
    std::vector<std::unique_ptr<OutgoingMultiPacket>> _transfers;
};

}  // namespace qel::n2k
