/*
 * Tracks whether the bus's service provider is alive. An available announcement records the
 * heartbeat time and the announced data; the one-second tick compares that time with the clock
 * and, once it is too old, reports the loss. What follows from either is posted through the
 * communicator as separate messages, while the carried message stays as it came. The loss notice
 * is itself a ServiceProviderMessage, so the handler has to tell it from a real announcement by
 * its cleared flag.
 */
#include "core/processors/service_provider_processor.h"

#include <easylogging++.h>

#include <utility>

#include "base/gateway/alert_bus_request_message.h"
#include "base/gateway/alert_reset_texts_message.h"
#include "base/gateway/request_n2k_sync.h"
#include "base/gateway/reset_cache.h"
#include "base/gateway/set_all_mfd_channels_unavailable.h"
#include "base/gateway/timer_event_message.h"

namespace qel::core::processors {

namespace msg = base::gateway::messages;

ServiceProviderProcessor::ServiceProviderProcessor(std::shared_ptr<base::ISystemTime> clock,
                                                   std::weak_ptr<ICoreCommunicator> coreCommunicator,
                                                   std::weak_ptr<CoreServiceProvider> coreServiceProvider)
    : _clock(std::move(clock), kCheckPeriod),
      _coreCommunicator(std::move(coreCommunicator)),
      _coreServiceProvider(std::move(coreServiceProvider)) {}

std::string ServiceProviderProcessor::GetName() const {
    return "Service provider processor";
}

void ServiceProviderProcessor::Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) {
    if (!message || !message->message) {
        return;
    }
    if (const auto timer = std::dynamic_pointer_cast<msg::TimerEventMessage>(message->message)) {
        if (timer->periodTag == msg::TimerEventMessage::kEverySecond) {
            _CheckLastHeartBeat();
        }
    } else if (const auto announcement = std::dynamic_pointer_cast<msg::ServiceProviderMessage>(message->message)) {
        _HandleServiceProviderMessage(announcement);
    }
}

void ServiceProviderProcessor::_CheckLastHeartBeat() {
    _clock.Observe();
    const std::chrono::steady_clock::time_point now = _clock.Now();
    const std::shared_ptr<CoreServiceProvider> serviceProvider = _coreServiceProvider.lock();
    if (!serviceProvider) {
        return;
    }
    // An age of exactly kHeartBeatTimeout already counts as lost. The available flag, cleared
    // below, makes the loss a single event: later ticks return here until an announcement sets it
    // again.
    if (now - _lastHeartBeat < kHeartBeatTimeout || !serviceProvider->available) {
        return;
    }
    LOG(DEBUG) << "No heartbeat from Service Provider. Resetting cache and informing consumers!";
    serviceProvider->available = false;
    _lastMessage.available = false;
    // The clients learn of the loss from a copy of the last announcement with the flag cleared.
    _Send(std::make_shared<msg::ServiceProviderMessage>(_lastMessage));
    _Send(std::make_shared<msg::SetAllMFDChannelsUnavailable>());
}

void ServiceProviderProcessor::_HandleServiceProviderMessage(
    const std::shared_ptr<msg::ServiceProviderMessage>& message) {
    if (!message->available) {
        return;  // our own notice of the loss, on its way to the clients
    }
    LOG(DEBUG) << "service available received";
    const std::shared_ptr<CoreServiceProvider> serviceProvider = _coreServiceProvider.lock();
    if (!serviceProvider) {
        return;
    }
    // Tested before both flags are overwritten below. The very first announcement is not a return,
    // so this check asks for no re-sync then.
    if (!serviceProvider->available && !_firstTime) {
        LOG(INFO) << "Service provider was gone and came back. Force re-sync!";
        _Send(std::make_shared<msg::RequestN2kSync>());
    }
    _firstTime = false;
    serviceProvider->available = true;
    _lastHeartBeat = _clock.Now();

    // Independent of the check above: a provider that returns with a changed checksum triggers
    // both, with two RequestN2kSync messages, while one that returns with the old checksum
    // triggers only the first.
    if (message->configurationChecksum != _lastMessage.configurationChecksum) {
        LOG(TRACE) << "Got new configuration checksum! Forcing re-sync.";
        _Send(std::make_shared<msg::ResetCache>());
        _Send(std::make_shared<msg::RequestN2kSync>());
        // Forgetting the text requests comes before asking for the alerts, so that the updates
        // sent in answer request their texts anew.
        _Send(std::make_shared<msg::AlertResetTextsMessage>());
        _Send(std::make_shared<msg::AlertBusRequestMessage>());
    }
    // Stored after the comparison, which needs the previous checksum. A loss clears only the
    // available flag, so the checksum outlives it.
    _lastMessage.available = message->available;
    _lastMessage.configurationChecksum = message->configurationChecksum;
    _lastMessage.sourceUnit = message->sourceUnit;
    _lastMessage.sourceAddress = message->sourceAddress;
    _lastMessage.serviceByte = message->serviceByte;
}

void ServiceProviderProcessor::_Send(std::shared_ptr<msg::IQelCoreMessage> message) {
    // Without a communicator the message is dropped, not kept for later.
    if (const std::shared_ptr<ICoreCommunicator> communicator = _coreCommunicator.lock()) {
        communicator->Send(std::move(message));
    }
}

}  // namespace qel::core::processors
