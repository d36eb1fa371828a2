// Between CAN frames and whole bus messages. On the receive side each accepted frame is classified
// by its PGN as a single-frame message or a fast-packet frame and the finished messages wait in the
// incoming queue for the communicator's message pump. On the send side the send queue is gated on
// the address claim (only address claims leave before the own address is claimed), stamped with
// the own source address and the send time, and each message is turned into frames by its transfer
// method.
#pragma once

#include "base/isystem_time.h"
#include "base/message_parsing_handler.h"
#include "core/n2k/can_raw_message.h"
#include "n2k/frame.h"
#include "n2k/incoming_fast_packet_handler.h"
#include "n2k/outgoing_fast_packet_handler.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace qel::n2k {

class Communicator;
class IIsoTransport;
class NmeaBusMembership;

// How a received PGN travels.
enum class ReceiveKind { Dropped, SingleFrame, FastPacket };

class NmeaMessageHandler {
public:
    using ParsingHandler = base::MessageParsingHandler<core::n2k::CanRawMessage>;

    static constexpr uint32_t kAgeingPeriod = 100;  // clean-up calls between two ageing runs

    // Without a clock the steady clock is used; tests give a fake one.
    explicit NmeaMessageHandler(std::shared_ptr<const base::ISystemTime> clock = nullptr);
    ~NmeaMessageHandler();

    // Keeps the references and creates the transfer handlers anew (dropping every transfer in
    // progress).
    void Init(std::weak_ptr<Communicator> communicator, std::weak_ptr<ParsingHandler> parsingHandler,
              std::weak_ptr<NmeaBusMembership> busMembership);
    // The ISO transport protocol; without one, messages of transfer methods 1 and 2 are refused.
    void SetIsoTransport(std::shared_ptr<IIsoTransport> transport);

    // Classifies one received frame and queues the finished message, if any.
    void HandleIncomingFrame(const Frame& frame);
    void QueueIncoming(const core::n2k::CanRawMessage& message);
    void QueueForSend(const core::n2k::CanRawMessage& message);
    // The oldest incoming message, or null.
    std::unique_ptr<core::n2k::CanRawMessage> PopIncoming();
    // The oldest message of the send queue, or null when the queue is empty or the address gate
    // discards it.
    std::unique_ptr<core::n2k::CanRawMessage> NextInSendQueue();
    // The frames of the next message of the send queue, with the own address and send time stamped.
    std::vector<Frame> GetCanFramesFromSendQueue();
    // The frames of one message by its transfer method.
    std::vector<Frame> GetCanFrames(const core::n2k::CanRawMessage& message);
    // The periodic tick: every call lets the transport protocol time its sessions and pace its
    // broadcasts; every 100th call drops stale fast packets and outgoing transfers.
    void Cleanup();

    size_t IncomingQueueSize() const { return _incomingQueue.size(); }
    size_t SendQueueSize() const { return _sendQueue.size(); }
    const std::shared_ptr<IncomingFastPacketHandler>& GetIncomingFastPacketHandler() const {
        return _incomingFastPackets;
    }

    // The way a PGN is received.
    static ReceiveKind ClassifyPgn(uint32_t pgn);

private:
    std::vector<Frame> _GetCanFramesFromSingleFramePacket(const core::n2k::CanRawMessage& message);
    std::vector<Frame> _GetCanFramesFromIsoMultiPacket(const core::n2k::CanRawMessage& message);

    std::weak_ptr<Communicator> _communicator;
    std::weak_ptr<ParsingHandler> _parsingHandler;
    std::weak_ptr<NmeaBusMembership> _busMembership;
    std::shared_ptr<IIsoTransport> _isoTransport;
    std::shared_ptr<IncomingFastPacketHandler> _incomingFastPackets;
    std::shared_ptr<OutgoingFastPacketHandler> _outgoingFastPackets;
    std::deque<core::n2k::CanRawMessage> _incomingQueue;
    std::deque<core::n2k::CanRawMessage> _sendQueue;
    uint32_t _cleanupCounter = 0;
    std::shared_ptr<const base::ISystemTime> _clock;
};

}  // namespace qel::n2k
