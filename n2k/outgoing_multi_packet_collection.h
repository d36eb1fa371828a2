// The outgoing connection-mode transfers of the ISO transport protocol: the data packets not yet
// sent, by sequence number. A peer has one session at a time: a transfer to a peer that is already
// served waits behind it and begins (with its request to send) when the one before it ends. The
// session in progress ends with the peer's end-of-message acknowledgement or abort, or when the
// peer has said nothing for too long: 1.25 s after the request to send or its last clear-to-send,
// 1.05 s after a clear-to-send that holds the transfer (no packets).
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
    uint16_t totalSize = 0;
    uint8_t totalPackets = 0;
    // The packets not yet sent, by sequence number.
    std::map<uint8_t, Packet> packets;
    std::chrono::steady_clock::time_point created;
    // The session with the destination is this transfer's; the others to it wait.
    bool active = false;
    // When the session began (its request to send).
    std::chrono::steady_clock::time_point started;
    // When an active transfer times out unless its destination speaks.
    std::chrono::steady_clock::time_point deadline;
};

class OutgoingMultiPacketCollection {
public:
    using Packet = OutgoingMultiPacket::Packet;

    // Waiting for a clear-to-send or the acknowledgement after the request or a clear-to-send.
    static constexpr std::chrono::milliseconds kResponseTimeout{1250};
    // Waiting after a clear-to-send that holds the transfer.
    static constexpr std::chrono::milliseconds kHoldTimeout{1050};
    // Transfers kept at once, active and waiting; more are refused.
    static constexpr size_t kMaxTransfers = 32;
    // Transfers kept for one destination, its session and those waiting; more to it are refused.
    static constexpr size_t kMaxTransfersPerDestination = 8;
    // A transfer still waiting this long after its creation is dropped.
    static constexpr std::chrono::milliseconds kWaitLimit{5000};
    // A session is ended this long after its request to send, whatever its destination says.
    static constexpr std::chrono::milliseconds kSessionLimit{5000};

    enum class AddResult { Started, Queued, Refused };

    // What ageing did: the sessions cut at their limit while the destination still kept them going
    // (it is told with an abort), and the transfers that start in place of the ended ones.
    struct Aged {
        struct Cut {
            uint8_t destination;
            uint32_t pgn;
        };
        std::vector<Cut> cut;
        std::vector<const OutgoingMultiPacket*> started;
    };

    // Without a clock the steady clock is used; tests give a fake one.
    explicit OutgoingMultiPacketCollection(std::shared_ptr<const base::ISystemTime> clock = nullptr);

    // Appends a transfer created now with the packets, keyed by their sequence numbers. It starts
    // at once when no other transfer to the destination is active, else waits its turn. Refused
    // (with a log) when the destination, or the collection, holds as many as it may.
    AddResult Add(uint8_t destination, uint32_t pgn, uint16_t totalSize, std::vector<Packet> packets);
    // The packets a clear-to-send asks for, from nextPacket on, count of them and none past 255,
    // taken out of the active transfer to the destination for the PGN, in ascending order. Numbers
    // the transfer does not hold, or whose packets were taken before, are skipped. The clear-to-send
    // restarts the transfer's time-out.
    std::vector<Packet> TakePackets(uint8_t destination, uint32_t pgn, uint8_t nextPacket, uint8_t count);
    // The destination acknowledged the PGN: its active transfer for it ends. Returns the transfer
    // that starts in its place, or null.
    const OutgoingMultiPacket* EndActive(uint8_t destination, uint32_t pgn);
    // Removes every transfer to the destination for the PGN, active or waiting; returns how many.
    // When the active one went, the next waiting one starts and is put in `started`.
    size_t Remove(uint8_t destination, uint32_t pgn, const OutgoingMultiPacket** started = nullptr);
    // Drops the waiting transfers older than kWaitLimit, ends the sessions whose time-out or
    // kSessionLimit has passed, and starts the next waiting transfer to each destination freed.
    Aged DeleteOld();

    size_t Size() const { return _transfers.size(); }

private:
    const OutgoingMultiPacket* _StartNext(uint8_t destination);
    bool _HasActive(uint8_t destination) const;

    std::shared_ptr<const base::ISystemTime> _clock;
    // In creation order; several may share destination and PGN, the oldest answers.
    std::vector<std::unique_ptr<OutgoingMultiPacket>> _transfers;
};

}  // namespace qel::n2k
