/*
 * Translates channel status from the core into the public API's protobuf messages. Execute sorts
 * incoming messages by type: a status change is offered to the end point for its streams, while a
 * reply is matched by request id to the sleeping call and wakes it. Both paths share Convert,
 * which picks the message for the channel kind, and StatusOf, which unpacks the flag bits.
 */
#include "core/api/grpc/public/gateway/mfd_status_update_processor.h"

#include <easylogging++.h>

#include "core/api/gateway/message_wrapper.h"
#include "core/api/i_api_endpoint.h"

namespace qel::core::api::gateway {

namespace v1 = protocol::qel::api::v1;
namespace msg = base::gateway::messages;

MfdStatusUpdateProcessor::MfdStatusUpdateProcessor(std::weak_ptr<IApiEndPoint> endPoint)
    : _endPoint(std::move(endPoint)) {}

std::string MfdStatusUpdateProcessor::GetName() const { return "MFD Status Update from QEL Core to API"; }

void MfdStatusUpdateProcessor::Execute(std::shared_ptr<msg::IQelCoreMessage> message) {
    if (auto update = std::dynamic_pointer_cast<msg::MfdStatusUpdateMessage>(message)) {
        ProcessStatusUpdate(update);
        return;
    }
    if (auto reply = std::dynamic_pointer_cast<msg::MfdStatusUpdateReply>(message)) {
        ProcessStatusUpdateReply(reply);
        return;
    }
    LOG(INFO) << "Message is not supported";
}

// Tests each flag on its own, so several can be set at once; bits outside these four masks are
// ignored. Which byte to pass depends on the channel kind and is Convert's choice.
v1::Status MfdStatusUpdateProcessor::StatusOf(uint8_t statusByte) {
    v1::Status status;
    status.set_on((statusByte & msg::kChannelStateOn) != 0);
    status.set_err1ft((statusByte & msg::kChannelStateErr1FT) != 0);
    status.set_err2uc((statusByte & msg::kChannelStateErr2UC) != 0);
    status.set_unavailable((statusByte & msg::kChannelStateUnavailable) != 0);
    return status;
}

std::unique_ptr<google::protobuf::Message> MfdStatusUpdateProcessor::Convert(const msg::MfdStatusUpdate& update,
                                                                             bool fromStream) {
    // The status bytes: the on/off state byte first, the reserved byte second, the flags byte third.
    switch (update.channelType) {
        // Pulse and momentary channels take their flags from the state byte; dimmers and signal
        // values take them from the flags byte and carry a value besides.
        case msg::kChannelKindPulse: {
            auto pulse = std::make_unique<v1::ChannelStatusUpdatePulse>();
            pulse->set_channelidentifier(update.channelId);
            *pulse->mutable_status() = StatusOf(update.state);
            return pulse;
        }
        case msg::kChannelKindMomentary: {
            auto momentary = std::make_unique<v1::ChannelStatusUpdateMomentary>();
            momentary->set_channelidentifier(update.channelId);
            *momentary->mutable_status() = StatusOf(update.state);
            // The state byte carries the unavailable bit of a momentary channel; a status change may
            // also carry it in the second byte.
            const uint8_t second = fromStream ? update.reservedState : 0;
            // Replaces the unavailable bit that StatusOf has just set. With the bit clear in the
            // state byte but set in the second byte, a status change reports the channel as
            // unavailable and a reply does not, since `second` is 0 there.
            momentary->mutable_status()->set_unavailable(((update.state | second) & msg::kChannelStateUnavailable) != 0);
            return momentary;
        }
        case msg::kChannelKindDimmer: {
            auto dimmer = std::make_unique<v1::ChannelStatusUpdateDimmer>();
            dimmer->set_channelidentifier(update.channelId);
            *dimmer->mutable_status() = StatusOf(update.flags);
            dimmer->set_value(update.dimmerLevel);
            return dimmer;
        }
        case msg::kChannelKindSignalValue: {
            auto signal = std::make_unique<v1::ChannelStatusUpdateSignalValue>();
            signal->set_channelidentifier(update.channelId);
            *signal->mutable_status() = StatusOf(update.flags);
            signal->set_value(static_cast<int32_t>(update.signalValue));
            return signal;
        }
        default:
            // Null tells both callers that the kind has no public message; they must test for it
            // before packing.
            return nullptr;
    }
}

void MfdStatusUpdateProcessor::ProcessStatusUpdate(std::shared_ptr<msg::MfdStatusUpdateMessage> message) {
    for (const msg::MfdStatusUpdate& update : message->updates) {
        auto converted = Convert(update, true);
        if (!converted) {
            LOG(INFO) << "Stream with unknown channel type. " << update.channelId;
            // Ends the whole batch: updates before this one have been sent already, those after it
            // are not looked at.
            return;
        }
        // The clients' channel subscriptions decide which streams take it.
        if (auto endPoint = _endPoint.lock()) {
            // Streams take the wrapped form, so that one stream can carry different message types.
            // The end point is locked anew for each update and not held between them.
            endPoint->Send(PackWrapped(*converted));
        }
    }
}

void MfdStatusUpdateProcessor::ProcessStatusUpdateReply(std::shared_ptr<msg::MfdStatusUpdateReply> reply) {
    auto endPoint = _endPoint.lock();
    if (!endPoint) {
        return;
    }
    // The call is held only weakly by the lookup, so one that has ended in the meantime shows up
    // here as null.
    auto callData = endPoint->GetCallData(reply->requestId).lock();
    if (!callData) {
        LOG(INFO) << "Could not find sleeping call data object";
        return;
    }
    for (const msg::MfdStatusUpdate& update : reply->updates) {
        auto converted = Convert(update, false);
        if (!converted) {
            // The call is left asleep; it ends by its deadline.
            LOG(INFO) << "Reply with unknown channel type. " << update.channelId;
            return;
        }
        // A stream needs the wrapper and a single-answer call the bare message, so the form is
        // chosen by the call that asked.
        callData->SetResponse(callData->IsStream() ? PackWrapped(*converted) : Pack(*converted));
    }
    // Comes after the loop, so that the call wakes once with its response in place. An empty
    // update list sets no response but still wakes the call.
    callData->WakeUp();
}

}  // namespace qel::core::api::gateway
