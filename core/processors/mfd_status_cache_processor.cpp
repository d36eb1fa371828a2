/*
 * Reacts to three kinds of message, told apart by type. The reset and the unavailable notice
 * change the shared channel collection and then put an MfdStatusUpdateMessage built from its
 * records in the envelope; if the collection is gone, the original message stays there. The
 * five-second tick leaves the envelope alone and only reads the collection: channels that are
 * configured but not current make it post a RequestN2kSync, paced by _resyncCounter.
 */
#include "core/processors/mfd_status_cache_processor.h"

#include <easylogging++.h>

#include "base/gateway/mfd_status_update_message.h"
#include "base/gateway/request_n2k_sync.h"
#include "base/gateway/reset_cache.h"
#include "base/gateway/set_all_mfd_channels_unavailable.h"
#include "base/gateway/timer_event_message.h"
#include "base/json_reader.h"

namespace qel::core::processors {

namespace msg = base::gateway::messages;

MfdStatusCacheProcessor::MfdStatusCacheProcessor(std::weak_ptr<MfdChannelCollection> channels,
                                                 std::weak_ptr<ICoreCommunicator> coreCommunicator,
                                                 std::string signalInfoFile)
    : _channels(std::move(channels)),
      _coreCommunicator(std::move(coreCommunicator)),
      _signalInfoFile(std::move(signalInfoFile)) {}

std::string MfdStatusCacheProcessor::GetName() const {
    return "Clearing all cached status and send status update";
}

void MfdStatusCacheProcessor::Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) {
    if (!message || !message->message) {
        return;
    }
    // Borrowed from the envelope: the reset and unavailable handlers replace the message that owns
    // it, so it must not be used after they return.
    const msg::IQelCoreMessage* payload = message->message.get();
    if (dynamic_cast<const msg::ResetCache*>(payload)) {
        _ResetMfdCache(*message);
    } else if (dynamic_cast<const msg::SetAllMFDChannelsUnavailable*>(payload)) {
        _SetAllUnavailable(*message);
    } else if (const auto* timer = dynamic_cast<const msg::TimerEventMessage*>(payload)) {
        if (timer->periodTag == msg::TimerEventMessage::kEveryFifthSecond) {
            _CheckIfCacheIsInSync();
        }
    }
}

void MfdStatusCacheProcessor::_ResetMfdCache(gateway::QelCoreGatewayInternalMessage& message) {
    const std::shared_ptr<MfdChannelCollection> channels = _channels.lock();
    if (!channels) {
        return;
    }
    // Reading the descriptions again lets a changed graphics package take effect.
    channels->LoadSignalInfo(base::JsonReader(_signalInfoFile));
    LOG(DEBUG) << "_ResetMfdCache";
    auto update = std::make_shared<msg::MfdStatusUpdateMessage>();
    // The load has just cleared every channel, so this normally carries nothing.
    for (const MfdChannel& channel : channels->GetChannels()) {
        if (channel.inConfiguration) {
            update->updates.emplace_back(channel);
        }
    }
    message.message = std::move(update);
}

void MfdStatusCacheProcessor::_SetAllUnavailable(gateway::QelCoreGatewayInternalMessage& message) {
    const std::shared_ptr<MfdChannelCollection> channels = _channels.lock();
    if (!channels) {
        return;
    }
    channels->SetAllUnavailable();
    auto update = std::make_shared<msg::MfdStatusUpdateMessage>();
    update->updates.reserve(MfdChannelCollection::kChannelCount);
    // Channel ids start at 1, not 0. Unlike the reset, this takes each record the lookup finds,
    // whether in the configuration or not, and marks it before copying, so the entry shows the
    // unavailable state.
    for (uint32_t id = 1; id <= MfdChannelCollection::kChannelCount; ++id) {
        if (const auto channel = channels->GetMfdChannel(id)) {
            channel->get().SetUnavailable();
            update->updates.emplace_back(channel->get());
        }
    }
    message.message = std::move(update);
}

void MfdStatusCacheProcessor::_CheckIfCacheIsInSync() {
    const std::shared_ptr<MfdChannelCollection> channels = _channels.lock();
    if (!channels) {
        return;
    }
    // Missing: reported by the bus before, and not since the channels were last marked unavailable.
    bool missing = false;
    for (const MfdChannel& channel : channels->GetChannels()) {
        if (channel.inConfiguration && !channel.statusCurrent) {
            LOG(DEBUG) << "Channel in config missing status update " << channel.id;
            missing = true;
        }
    }
    if (!missing) {
        // Back to 0 so that the next gap is acted on at its first check, not held back by an odd
        // count left from the last one.
        _resyncCounter = 0;
        return;
    }
    // On the first check that finds channels missing, then on every second one (every 10 s).
    if (_resyncCounter % 2 == 0) {
        if (const std::shared_ptr<ICoreCommunicator> communicator = _coreCommunicator.lock()) {
            LOG(DEBUG) << "Channel in config missing status update. ReSync!";
            communicator->Send(std::make_shared<msg::RequestN2kSync>());
        }
    }
    // Counts the check even when no communicator was there to send. Counts 0, 1, 2, 3 mean send,
    // skip, send, skip, so a request missed at count 0 comes round again at count 2.
    ++_resyncCounter;
}

}  // namespace qel::core::processors
