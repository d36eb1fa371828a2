/*
 * Stamps the answering page's subscriber with the current time; a frame of another command, a
 * websocket that is gone or a client that is not found changes nothing.
 */
#include "core/ws/acknowledgment_command.h"

#include <easylogging++.h>

#include "base/system_time_provider.h"
#include "core/ws/iwebsocket.h"

namespace qel::core::ws {

// A null clock is replaced here, so that Execute can use the clock without a check.
AcknowledgmentCommand::AcknowledgmentCommand(std::weak_ptr<IWebsocket> websocket,
                                             std::shared_ptr<const base::ISystemTime> clock)
    : _websocket(std::move(websocket)),
      _clock(clock ? std::move(clock) : std::make_shared<base::SystemTimeProvider>()) {}

void AcknowledgmentCommand::Execute(const WsRawMessage& raw) {
    if (raw.messagecmd != Acknowledgement::kCmdKeepAlive) {
        return;
    }
    const std::shared_ptr<IWebsocket> websocket = _websocket.lock();
    if (!websocket) {
        return;
    }
    if (const std::shared_ptr<Subscriber> subscriber = websocket->FindSubscriber(raw.client)) {
        LOG(DEBUG) << "Received ack from active subscriber. ";
        subscriber->lastAck = _clock->Now();
    }
}

}  // namespace qel::core::ws
