/*
 * Turns a page's control frame into a gateway message for the core. The frame is parsed first,
 * then its sender is looked up among the connected pages, and the entry is filled according to the
 * channel kind before the adapter posts it.
 */
#include "core/ws/mfd_control_command.h"

#include "base/gateway/mfd_control_message.h"
#include "core/gateway/iqel_core_api_adapter.h"
#include "core/ws/iwebsocket.h"

namespace qel::core::ws {

namespace msg = base::gateway::messages;

MfdControlCommand::MfdControlCommand(std::weak_ptr<IWebsocket> websocket,
                                     std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> coreAdapter)
    : _websocket(std::move(websocket)), _coreAdapter(std::move(coreAdapter)) {}

void MfdControlCommand::Execute(const WsRawMessage& raw) {
    // A malformed frame leaves Execute here by exception, before anything is looked up or posted.
    const std::unique_ptr<MfdControl> control = GetMessage(raw);
    const std::shared_ptr<IWebsocket> websocket = _websocket.lock();
    const std::shared_ptr<Subscriber> subscriber = websocket ? websocket->FindSubscriber(raw.client) : nullptr;
    // Without a known sender there is no client id to tag the request with, so the operation is
    // dropped.
    if (!subscriber) {
        return;
    }

    msg::MfdControlEntry entry;
    switch (control->messagecmd) {
        case msg::kChannelKindPulse:
        case msg::kChannelKindMomentary:
            entry.kind = control->messagecmd;
            entry.channelId = control->channelId;
            entry.state = control->state;
            break;
        // A dimmer passes on its level and not the state byte; pulse and momentary do the
        // opposite.
        case msg::kChannelKindDimmer:
            entry.kind = control->messagecmd;
            entry.channelId = control->channelId;
            entry.dimmerLevel = control->value;
            break;
        default:
            // Another command leaves the entry all zero.
            break;
    }
    auto message = std::make_shared<msg::MfdControlMessage>();
    message->requestId = subscriber->clientId;
    message->entries.push_back(entry);

    // If the adapter is already gone, the message is discarded silently.
    if (const auto adapter = _coreAdapter.lock()) {
        adapter->SendToCore(message);
    }
}

}  // namespace qel::core::ws
