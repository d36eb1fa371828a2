#include "n2k/outgoing_fast_packet_handler.h"

#include "core/n2k/proprietary_header.h"
#include "n2k/can_id.h"
#include "n2k/crc32.h"
#include "n2k/fast_packet.h"

#include <easylogging++.h>

#include <algorithm>
#include <array>

namespace qel::n2k {

std::vector<Frame> OutgoingFastPacketHandler::GetCanFrames(const core::n2k::CanRawMessage& message) {
    const size_t size = message.data.size();
    if (size > kFastPacketMaxPayload) {
        LOG(ERROR) << "Fast packet payload too long: " << size << " bytes (PGN: " << message.pgn
                   << "), at most " << kFastPacketMaxPayload << " fit. Message dropped.";
        return {};
    }

    const uint32_t identifier = ComposeCanId(message);
    std::vector<uint8_t> payload = message.data;
    if (message.pgn == core::n2k::kProprietaryPgn && !StampPayloadCrc(payload)) {
        LOG(WARNING) << "Proprietary payload of " << size << " bytes has no CRC field; sent unstamped.";
    }
    const uint8_t sequenceBits = static_cast<uint8_t>(_NextSequence(message.pgn) << 5);

    std::vector<Frame> frames;
    const size_t following =
        size <= kFastPacketFirstFrameBytes
            ? 0
            : (size - kFastPacketFirstFrameBytes + kFastPacketNextFrameBytes - 1) / kFastPacketNextFrameBytes;
    frames.reserve(1 + following);

    std::array<uint8_t, Frame::kMaxDataBytes> bytes;
    bytes.fill(kFastPacketPadding);
    bytes[0] = sequenceBits;
    bytes[1] = static_cast<uint8_t>(size);
    size_t taken = std::min(size, kFastPacketFirstFrameBytes);
    std::copy_n(payload.begin(), taken, bytes.begin() + 2);
    frames.push_back(Frame::Extended(identifier, bytes.data(), bytes.size()));

    for (uint8_t index = 1; taken < size; ++index) {
        bytes.fill(kFastPacketPadding);
        bytes[0] = static_cast<uint8_t>(sequenceBits | index);
        const size_t count = std::min(size - taken, kFastPacketNextFrameBytes);
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(taken), count, bytes.begin() + 1);
        taken += count;
        frames.push_back(Frame::Extended(identifier, bytes.data(), bytes.size()));
    }
    return frames;
}

uint8_t OutgoingFastPacketHandler::_NextSequence(uint32_t pgn) {
    uint8_t& next = _sequences[pgn];  // a new PGN starts at 0
    const uint8_t sequence = next;
    next = static_cast<uint8_t>((sequence + 1) & 0x07);
    return sequence;
}

}  // namespace qel::n2k
