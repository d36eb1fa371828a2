// The outgoing connection-mode transfers of the ISO transport protocol: the payload of each, cut
// into data packets as the destination's clear-to-send asks for them. A peer has one session at a
// time: a transfer to a peer that is already served waits behind it and begins (with its request
// to send) when the one before it ends. The session in progress ends with the peer's
// end-of-message acknowledgement or abort, or when the peer has said nothing for too long: 1.25 s
// after the request to send or its last clear-to-send, 1.05 s after a clear-to-send that holds the
// transfer (no packets). Its packets are kept until then, so that a peer that lost one can ask for
// it again (a clear-to-send naming a packet already sent), a few times per session. A
// clear-to-send whose window does not lie within the session (next packet 0 or past the last, or
// more packets than are left from it) ends the session: whatever it asked for is never sent.
//
// The transfers share one pool that any peer on the bus can fill (base::FairPool, keyed by the
// destination's bus address): a peer keeps at most kMaxTransfersPerDestination, and when all
// kMaxTransfers are taken, the oldest waiting transfer of the peer with the most gives way to a
// peer that has fewer. A session in progress is never cut to make room.
#pragma once

#include "base/fair_pool.h"
#include "base/log_throttle.h"
#include "base/isystem_time.h"
#include "core/n2k/iso_transport_protocol.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::n2k {

struct OutgoingMultiPacket {
    using Packet = std::unique_ptr<core::n2k::IsoTransportProtocolDataTransfer>;

    // Data packet `sequence` (1 for the first) of a payload to the destination: its 7 bytes of the
    // payload, the part past the payload's end 0xFF.
    static Packet DataPacket(const std::vector<uint8_t>& payload, uint8_t sequence, uint8_t destination);
    // How many data packets carry a payload of `size` bytes.
    static size_t PacketCount(size_t size);

    uint64_t id = 0;  // the transfer's entry in the collection's pool
    uint8_t destination = 0;
    uint32_t pgn = 0;
    uint16_t totalSize = 0;
    uint8_t totalPackets = 0;
    std::vector<uint8_t> payload;
    std::chrono::steady_clock::time_point created;
    // The session with the destination is this transfer's; the others to it wait.
    bool active = false;
    // When the session began (its request to send).
    std::chrono::steady_clock::time_point started;
    // When an active transfer times out unless its destination speaks.
    std::chrono::steady_clock::time_point deadline;
    // The highest packet number sent in the session (0: none yet), and how many clear-to-sends
    // asked again for packets at or below it.
    uint8_t highestSent = 0;
    unsigned repeats = 0;
};

class OutgoingMultiPacketCollection {
public:
    using Packet = OutgoingMultiPacket::Packet;

    // Waiting for a clear-to-send or the acknowledgement after the request or a clear-to-send.
    static constexpr std::chrono::milliseconds kResponseTimeout{1250};
    // Waiting after a clear-to-send that holds the transfer.
    static constexpr std::chrono::milliseconds kHoldTimeout{1050};
    // Transfers kept at once, active and waiting (the pool's room).
    static constexpr size_t kMaxTransfers = 32;
    // Transfers kept for one destination, its session and those waiting; more to it are refused.
    static constexpr size_t kMaxTransfersPerDestination = 8;
    // A transfer still waiting this long after its creation is dropped.
    static constexpr std::chrono::milliseconds kWaitLimit{5000};
    // A session is ended this long after its request to send, whatever its destination says.
    static constexpr std::chrono::milliseconds kSessionLimit{5000};
    // Clear-to-sends of one session that ask again for packets already sent; the next one ends
    // the session (the destination is told with an abort).
    static constexpr unsigned kMaxRepeats = 3;
    // The abort reasons a clear-to-send can end a session with: it asked again once too often
    // (retransmit limit), or for packets the session does not have (bad sequence number).
    static constexpr uint8_t kAbortRetransmitLimit =
        core::n2k::IsoTransportProtocolConnectionManagementAbort::kReasonRetransmitLimit;
    static constexpr uint8_t kAbortBadSequence = 7;

    enum class AddResult { Started, Queued, Refused };

    // A transfer dropped before any of it went on the bus: a refused newcomer, one that gave way
    // to another peer's, one that waited past kWaitLimit. The node sends in connection mode only
    // what a peer asked for, so the peer is told its request was turned down.
    struct Dropped {
        uint8_t destination;
        uint32_t pgn;
    };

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

    // What a clear-to-send gets: the packets it asks for; or, when it asked for packets outside
    // the session or again once too often, the end of the session (`abortReason`, what the
    // destination is told) and the transfer that starts in its place (or null).
    struct Cleared {
        std::vector<Packet> packets;
        std::optional<uint8_t> abortReason;
        const OutgoingMultiPacket* started = nullptr;
    };

    // Without a clock the steady clock is used; tests give a fake one.
    explicit OutgoingMultiPacketCollection(std::shared_ptr<const base::ISystemTime> clock = nullptr);

    // Appends a transfer of the payload (1 to 1785 bytes) created now. It starts at once when no
    // other transfer to the destination is active, else waits its turn. Refused (with a log) when
    // the destination holds as many as it may, or when the pool is full and no peer holding more
    // has a waiting transfer to give way; the one that gives way is dropped with the same log.
    AddResult Add(uint8_t destination, uint32_t pgn, std::vector<uint8_t> payload);
    // The packets a clear-to-send asks for, from nextPacket on, count of them, built from the
    // active transfer to the destination for the PGN, in ascending order; asked for again, a
    // packet is sent again. A window that is not within the transfer (nextPacket 0 or past the
    // last packet, or count running past it) ends the session (kAbortBadSequence). Asking again
    // for a packet already sent counts as a repeat: past kMaxRepeats the session ends instead
    // (kAbortRetransmitLimit). A count of 0 holds the transfer (its next packet is not looked at).
    // The clear-to-send restarts the transfer's time-out.
    Cleared ClearToSend(uint8_t destination, uint32_t pgn, uint8_t nextPacket, uint8_t count);
    // The destination acknowledged the PGN: its active transfer for it ends. Returns the transfer
    // that starts in its place, or null.
    const OutgoingMultiPacket* EndActive(uint8_t destination, uint32_t pgn);
    // Removes every transfer to the destination for the PGN, active or waiting; returns how many.
    // When the active one went, the next waiting one starts and is put in `started`.
    size_t Remove(uint8_t destination, uint32_t pgn, const OutgoingMultiPacket** started = nullptr);
    // Drops the waiting transfers older than kWaitLimit, ends the sessions whose time-out or
    // kSessionLimit has passed, and starts the next waiting transfer to each destination freed.
    Aged DeleteOld();
    // The transfers dropped unstarted since the last call, oldest first.
    std::vector<Dropped> TakeDropped();

    size_t Size() const { return _transfers.size(); }
    // Transfers kept for one destination.
    size_t Count(uint8_t destination) const { return _pool.Count(destination); }

private:
    using Transfers = std::vector<std::unique_ptr<OutgoingMultiPacket>>;

    // Ends the active transfer `it` at a clear-to-send, with the reason the destination is told.
    Cleared _EndAtClearToSend(Transfers::iterator it, uint8_t reason);

    const OutgoingMultiPacket* _StartNext(uint8_t destination);
    bool _HasActive(uint8_t destination) const;
    Transfers::iterator _FindActive(uint8_t destination, uint32_t pgn);
    // Erases the transfers that `drop` picks, from the pool as well.
    template <typename Predicate>
    void _EraseIf(Predicate drop);

    std::shared_ptr<const base::ISystemTime> _clock;
    // In creation order; several may share destination and PGN, the oldest answers.
    Transfers _transfers;
    // Who holds how many; a waiting transfer may give way, a session in progress may not.
    base::FairPool<uint8_t, uint64_t> _pool{kMaxTransfers, kMaxTransfersPerDestination};
    // Transfers dropped for want of room: peers on the bus can cause one every few milliseconds, so
    // at most one line a second says so, counting the others.
    base::LogThrottle _droppedLines{std::chrono::seconds(1)};
    std::vector<Dropped> _dropped;
    void _LogDropped(const std::string& what);
    uint64_t _nextId = 0;
};

}  // namespace qel::n2k
