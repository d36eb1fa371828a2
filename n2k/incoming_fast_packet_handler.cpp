#include "n2k/incoming_fast_packet_handler.h"

#include "base/scope_time_logger.h"
#include "n2k/can_id.h"
#include "n2k/fast_packet.h"

#include <easylogging++.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace qel::n2k {

IncomingFastPacketHandler::IncomingFastPacketHandler(std::shared_ptr<const base::ISystemTime> clock)
    : _clock(std::move(clock)) {}

std::optional<core::n2k::CanRawMessage> IncomingFastPacketHandler::ParseIncomingFastPacket(const Frame& frame) {
    const size_t size = frame.data.size();
    if (!frame.extended || size == 0 || size > Frame::kMaxDataBytes) {
        return std::nullopt;  // not an NMEA 2000 frame, or no header byte: nothing to reassemble
    }
    const CanIdFields fields = ParseCanId(frame.id);
    const uint8_t sequence = static_cast<uint8_t>(frame.data[0] >> 5);
    const uint8_t index = static_cast<uint8_t>(frame.data[0] & 0x1F);
    const auto now = _Now();
    auto it = _Find(fields.pgn, fields.source, fields.destination, sequence);

    if (index == 0) {
        if (it != _packets.end()) {
            LOG(WARNING) << "FastPacket received. Replacing none completed(PGN: " << fields.pgn
                         << ", seq: " << static_cast<unsigned>(sequence) << ")";
            _packets.erase(it);
        }
        if (size < 2) {
            LOG(WARNING) << "FastPacket first frame without length byte dropped (PGN: " << fields.pgn
                         << ", seq: " << static_cast<unsigned>(sequence) << ")";
            return std::nullopt;
        }
        const uint8_t length = frame.data[1];
        if (length > kFastPacketMaxPayload) {
            LOG(WARNING) << "FastPacket announcing " << static_cast<unsigned>(length)
                         << " bytes dropped (PGN: " << fields.pgn << ", seq: " << static_cast<unsigned>(sequence)
                         << ")";
            return std::nullopt;
        }
        _packets.push_back(std::make_shared<IncomingFastPacket>(fields.pgn, fields.source, fields.destination,
                                                                sequence, length, fields.priority));
        it = std::prev(_packets.end());
        (*it)->AddData(0, frame.data.data() + 2, size - 2, now);
        return _Finish(it, now, false);
    }

    if (it == _packets.end()) {
        LOG(WARNING) << "Mid-transfer FastPacket received but no active socket (PGN: " << fields.pgn
                     << ", seq: " << static_cast<unsigned>(sequence) << ")";
        return std::nullopt;
    }
    (*it)->AddData(index, frame.data.data() + 1, size - 1, now);
    return _Finish(it, now, true);
}

void IncomingFastPacketHandler::DeleteOldFastPackets() {
    base::ScopeTimeLogger timer("IncomingFastPacketHandler::DeleteOldFastPackets()", 1);
    const auto now = _Now();
    _packets.erase(std::remove_if(_packets.begin(), _packets.end(),
                                  [now](const std::shared_ptr<IncomingFastPacket>& packet) {
                                      return packet->IsStale(now) || packet->IsComplete() || packet->HasError();
                                  }),
                   _packets.end());
}

IncomingFastPacket::TimePoint IncomingFastPacketHandler::_Now() const {
    return _clock ? _clock->Now() : std::chrono::steady_clock::now();
}

std::vector<std::shared_ptr<IncomingFastPacket>>::iterator IncomingFastPacketHandler::_Find(uint32_t pgn,
                                                                                            uint8_t source,
                                                                                            uint8_t destination,
                                                                                            uint8_t sequence) {
    return std::find_if(_packets.begin(), _packets.end(), [&](const std::shared_ptr<IncomingFastPacket>& packet) {
        return packet->Matches(pgn, source, destination, sequence);
    });
}

std::optional<core::n2k::CanRawMessage> IncomingFastPacketHandler::_Finish(
    std::vector<std::shared_ptr<IncomingFastPacket>>::iterator it, IncomingFastPacket::TimePoint now,
    bool dropStale) {
    const std::shared_ptr<IncomingFastPacket> packet = *it;
    if (packet->IsComplete()) {
        _packets.erase(it);
        return packet->TakeMessage();
    }
    if (packet->HasError() || (dropStale && packet->IsStale(now))) {
        _packets.erase(it);
    }
    return std::nullopt;
}

}  // namespace qel::n2k
