#include "core/processors/cyclic_resync_processor.h"

#include <easylogging++.h>

#include <utility>

#include "base/gateway/request_n2k_sync.h"
#include "base/gateway/timer_event_message.h"

namespace qel::core::processors {

namespace msg = base::gateway::messages;

CyclicResyncProcessor::CyclicResyncProcessor(std::weak_ptr<ICoreCommunicator> coreCommunicator)
    : _coreCommunicator(std::move(coreCommunicator)) {}

std::string CyclicResyncProcessor::GetName() const {
    return "Cyclic re-sync processor";
}

void CyclicResyncProcessor::Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) {
    if (!message) {
        return;
    }
    const auto timer = std::dynamic_pointer_cast<msg::TimerEventMessage>(message->message);
    if (!timer || timer->periodTag != msg::TimerEventMessage::kEveryMinute) {
        return;
    }
    // Saturates rather than wraps, so that a long run without a core communicator still re-syncs
    // at the first tick after it is back.
    if (_counter < UINT8_MAX) {
        ++_counter;
    }
    LOG(DEBUG) << "Increase counter! ";
    if (_counter < _threshold) {
        return;
    }
    const std::shared_ptr<ICoreCommunicator> communicator = _coreCommunicator.lock();
    if (!communicator) {
        return;  // the counter stays: the next minute tick tries again
    }
    LOG(DEBUG) << "Re-sync counter is " << static_cast<unsigned>(_counter) << " it's time to re-sync!";
    communicator->Send(std::make_shared<msg::RequestN2kSync>());
    _counter = 0;
}

}  // namespace qel::core::processors
