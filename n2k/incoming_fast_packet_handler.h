// Reassembles incoming fast-packet frames into whole bus messages, one packet in progress per
// PGN, source, destination and sequence identifier, so that packets of several senders (or of one
// sender with two sequence identifiers) interleave freely.
#pragma once

#include "base/isystem_time.h"
#include "core/n2k/can_raw_message.h"
#include "n2k/frame.h"
#include "n2k/incoming_fast_packet.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace qel::n2k {

class IncomingFastPacketHandler {
public:
    // Without a clock the steady clock is used; tests give a fake one.
    explicit IncomingFastPacketHandler(std::shared_ptr<const base::ISystemTime> clock = nullptr);

    // The completed message when this frame completes one, otherwise none. Frames that are too
    // short for their header, or that announce more than 223 bytes, are dropped with a log.
    std::optional<core::n2k::CanRawMessage> ParseIncomingFastPacket(const Frame& frame);

    // Drops stale (3 s without a frame), complete and failed packets; the rest keep their order.
    void DeleteOldFastPackets();

    size_t GetPacketsInProgress() const { return _packets.size(); }

private:
    IncomingFastPacket::TimePoint _Now() const;
    // The packet in progress with these keys, or end().
    std::vector<std::shared_ptr<IncomingFastPacket>>::iterator _Find(uint32_t pgn, uint8_t source,
                                                                     uint8_t destination, uint8_t sequence);
    // Returns the message of a complete packet and removes it; removes a failed one (and, for a
    // following frame, a stale one).
    std::optional<core::n2k::CanRawMessage> _Finish(std::vector<std::shared_ptr<IncomingFastPacket>>::iterator it,
                                                    IncomingFastPacket::TimePoint now, bool dropStale);

    std::shared_ptr<const base::ISystemTime> _clock;
    // Packets in progress, in the order they were started.
    std::vector<std::shared_ptr<IncomingFastPacket>> _packets;
};

}  // namespace qel::n2k
