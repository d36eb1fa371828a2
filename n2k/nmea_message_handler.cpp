#include "n2k/nmea_message_handler.h"

#include "base/system_time_provider.h"
#include "n2k/can_id.h"
#include "n2k/communicator.h"
#include "n2k/iiso_transport.h"
#include "n2k/nmea_bus_membership.h"

#include <easylogging++.h>

#include <utility>

namespace qel::n2k {

using core::n2k::CanRawMessage;

namespace {

constexpr uint32_t kPgnAddressClaim = 60928;

}  // namespace

NmeaMessageHandler::NmeaMessageHandler(std::shared_ptr<const base::ISystemTime> clock)
    : _clock(clock ? std::move(clock) : std::make_shared<base::SystemTimeProvider>()) {}

NmeaMessageHandler::~NmeaMessageHandler() = default;

void NmeaMessageHandler::Init(std::weak_ptr<Communicator> communicator, std::weak_ptr<ParsingHandler> parsingHandler,
                              std::weak_ptr<NmeaBusMembership> busMembership) {
    _communicator = std::move(communicator);
    _parsingHandler = std::move(parsingHandler);
    _busMembership = std::move(busMembership);
    _incomingFastPackets = std::make_shared<IncomingFastPacketHandler>(_clock);
    _outgoingFastPackets = std::make_shared<OutgoingFastPacketHandler>();
}

void NmeaMessageHandler::SetIsoTransport(std::shared_ptr<IIsoTransport> transport) {
    _isoTransport = std::move(transport);
}

ReceiveKind NmeaMessageHandler::ClassifyPgn(uint32_t pgn) {
    switch (pgn) {
        case 59904:   // ISO request
        case 60160:   // ISO transport data transfer
        case 60416:   // ISO transport connection management
        case 60928:   // ISO address claim
        case 126993:  // heartbeat
        case 127505:  // fluid level
        case 127508:  // battery status
            return ReceiveKind::SingleFrame;
        case 126208:  // group function
        case 126720:  // proprietary
        case 65240:   // ISO commanded address
        case 126983:  // alert
        case 126985:  // alert text
        case 126986:  // alert configuration
        case 126996:  // product information
            return ReceiveKind::FastPacket;
        default:
            return ReceiveKind::Dropped;
    }
}

void NmeaMessageHandler::HandleIncomingFrame(const Frame& frame) {
    if (frame.data.empty() || !frame.extended) {
        return;
    }
    const CanIdFields fields = ParseCanId(frame.id);
    switch (ClassifyPgn(fields.pgn)) {
        case ReceiveKind::SingleFrame: {
            CanRawMessage message;
            message.pgn = fields.pgn;
            message.sourceAddress = fields.source;
            message.destinationAddress = fields.destination;
            message.data = frame.data;
            message.transferMethod = CanRawMessage::kSingleFrame;
            message.priority = 0;
            QueueIncoming(message);
            break;
        }
        case ReceiveKind::FastPacket:
            if (_incomingFastPackets) {
                if (std::optional<CanRawMessage> message = _incomingFastPackets->ParseIncomingFastPacket(frame)) {
                    QueueIncoming(*message);
                }
            }
            break;
        case ReceiveKind::Dropped:
            break;
    }
}

void NmeaMessageHandler::QueueIncoming(const CanRawMessage& message) {
    _incomingQueue.push_back(message);
    if (const std::shared_ptr<Communicator> communicator = _communicator.lock()) {
        communicator->NotifyMessageQueued();
    }
}

void NmeaMessageHandler::QueueForSend(const CanRawMessage& message) {
    _sendQueue.push_back(message);
    if (const std::shared_ptr<Communicator> communicator = _communicator.lock()) {
        communicator->NotifyMessageQueued();
    }
}

std::unique_ptr<CanRawMessage> NmeaMessageHandler::PopIncoming() {
    if (_incomingQueue.empty()) {
        return nullptr;
    }
    auto message = std::make_unique<CanRawMessage>(std::move(_incomingQueue.front()));
    _incomingQueue.pop_front();
    return message;
}

std::unique_ptr<CanRawMessage> NmeaMessageHandler::NextInSendQueue() {
    if (_sendQueue.empty()) {
        return nullptr;
    }
    auto message = std::make_unique<CanRawMessage>(std::move(_sendQueue.front()));
    _sendQueue.pop_front();
    const std::shared_ptr<NmeaBusMembership> membership = _busMembership.lock();
    if (membership && membership->GetClaimState() != AddressClaimState::AddressClaimedSuccessfully &&
        message->pgn != kPgnAddressClaim) {
        return nullptr;
    }
    return message;
}

std::vector<Frame> NmeaMessageHandler::GetCanFramesFromSendQueue() {
    const std::unique_ptr<CanRawMessage> message = NextInSendQueue();
    if (!message) {
        LOG(TRACE) << "No valid messages from NextInSendQueue()";
        return {};
    }
    if (const std::shared_ptr<NmeaBusMembership> membership = _busMembership.lock()) {
        message->sourceAddress = membership->GetSourceAddress();
    }
    if (const std::shared_ptr<base::TimeStamp> sent = message->timeStamp.lock()) {
        sent->Set(_clock->Now());
    }
    return GetCanFrames(*message);
}

std::vector<Frame> NmeaMessageHandler::GetCanFrames(const CanRawMessage& message) {
    switch (message.transferMethod) {
        case CanRawMessage::kSingleFrame:
            return _GetCanFramesFromSingleFramePacket(message);
        case CanRawMessage::kIsoTransportBroadcast:
        case CanRawMessage::kIsoTransportConnection:
            return _GetCanFramesFromIsoMultiPacket(message);
        case CanRawMessage::kFastPacket:
            if (!_outgoingFastPackets) {
                _outgoingFastPackets = std::make_shared<OutgoingFastPacketHandler>();
            }
            return _outgoingFastPackets->GetCanFrames(message);
        default:
            LOG(ERROR) << "Unknown/unhandled data transfer method.";
            return {};
    }
}

std::vector<Frame> NmeaMessageHandler::_GetCanFramesFromSingleFramePacket(const CanRawMessage& message) {
    if (message.data.size() > Frame::kMaxDataBytes) {
        LOG(ERROR) << "Single frame message too long!";
        return {};
    }
    return {Frame::Extended(ComposeCanId(message), message.data)};
}

std::vector<Frame> NmeaMessageHandler::_GetCanFramesFromIsoMultiPacket(const CanRawMessage& message) {
    if (!_isoTransport) {
        LOG(ERROR) << "No ISO transport protocol for PGN " << message.pgn << "; message dropped.";
        return {};
    }
    _isoTransport->SendMultiPacket(message);
    return {};
}

void NmeaMessageHandler::Cleanup() {
    if (_isoTransport) {
        _isoTransport->Tick();
    }
    ++_cleanupCounter;
    if (_cleanupCounter == 0) {
        _cleanupCounter = 1;
        return;
    }
    if (_cleanupCounter % kAgeingPeriod != 0) {
        return;
    }
    if (_isoTransport) {
        _isoTransport->AgeOutgoingTransfers();
    }
    if (_incomingFastPackets) {
        _incomingFastPackets->DeleteOldFastPackets();
    }
}

}  // namespace qel::n2k
