#include "core/ws/gateway/processors/status_update_processor.h"

#include <easylogging++.h>

#include "base/gateway/mfd_status_update_message.h"
#include "base/gateway/mfd_status_update_reply.h"
#include "core/ws/iwebsocket.h"

namespace qel::core::ws::gateway::processors {

namespace msg = base::gateway::messages;

StatusUpdateProcessor::StatusUpdateProcessor(std::weak_ptr<IWebsocket> websocket) : _websocket(std::move(websocket)) {}

std::string StatusUpdateProcessor::GetName() const {
    return "(Broadcast) MFD Status Update from QEL Core to Websocket";
}

MfdStatus StatusUpdateProcessor::ToMfdStatus(const msg::MfdStatusUpdate& update) {
    MfdStatus status;
    status.messagecmd = MfdStatus::CommandForKind(update.channelType);
    status.channelId = update.channelId;
    // Pulse and momentary channels carry their state byte (on, error and unavailable bits); dimmer
    // and signal-value channels their status bytes 0 and 1.
    status.statusFlags = update.state;
    status.dimmerValue = update.dimmerLevel;
    status.signalValue = static_cast<int32_t>(update.signalValue);
    status.flagByte = update.flags;
    status.auxByte = update.secondStatus;
    return status;
}

void StatusUpdateProcessor::Execute(std::shared_ptr<msg::IQelCoreMessage> message) {
    if (const auto update = std::dynamic_pointer_cast<msg::MfdStatusUpdateMessage>(message)) {
        _ProcessStatusUpdate(*update);
        return;
    }
    if (const auto reply = std::dynamic_pointer_cast<msg::MfdStatusUpdateReply>(message)) {
        const std::shared_ptr<IWebsocket> websocket = _websocket.lock();
        if (!websocket) {
            return;
        }
        // To the page that asked only (its client id is the request id): the other pages holding
        // these channels have their statuses already and get every change through their own
        // subscriptions. A page that has left meanwhile gets nothing.
        const std::shared_ptr<Subscriber> asking = websocket->FindSubscriber(reply->requestId);
        if (!asking) {
            return;
        }
        for (const msg::MfdStatusUpdate& entry : reply->updates) {
            websocket->SendMessage(ToMfdStatus(entry), asking);
        }
        return;
    }
    LOG(INFO) << "Message is not supported";
}

void StatusUpdateProcessor::_ProcessStatusUpdate(const msg::MfdStatusUpdateMessage& message) {
    for (const msg::MfdStatusUpdate& entry : message.updates) {
        const MfdStatus status = ToMfdStatus(entry);
        LOG(DEBUG) << "Channel identifier" << ' ' << status.channelId;
        LOG(DEBUG) << "Dimmer Value" << ' ' << entry.dimmerLevel;
        if (const std::shared_ptr<IWebsocket> websocket = _websocket.lock()) {
            websocket->SendMessage(status);
        }
    }
}

}  // namespace qel::core::ws::gateway::processors
