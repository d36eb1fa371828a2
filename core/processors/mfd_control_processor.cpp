/*
 * Filters the entries of an MfdControlMessage in two passes: the first reports each momentary
 * press or release to the pressed collection and notes which entries it absorbs, the second keeps
 * the rest in their order. A release-all is first rewritten into plain release entries, so it runs
 * through the same passes. Client records are owned by _subscribers and handed out as weak
 * pointers, created on demand and dropped at the end of Execute when the client holds nothing.
 */
#include "core/processors/mfd_control_processor.h"

#include <algorithm>

#include <easylogging++.h>

#include "base/gateway/mfd_control_message.h"

namespace qel::core::processors {

namespace msg = base::gateway::messages;

MfdControlProcessor::MfdControlProcessor(std::shared_ptr<MomentaryPressedCollection> pressed)
    : _pressed(std::move(pressed)) {}

std::string MfdControlProcessor::GetName() const {
    return "MFD Status Control command";
}

void MfdControlProcessor::Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) {
    const auto control = message ? std::dynamic_pointer_cast<msg::MfdControlMessage>(message->message) : nullptr;
    if (!control || !_pressed) {
        return;
    }
    const std::string& triggerId = message->requestId;
    if (triggerId.empty()) {
        LOG(ERROR) << "Message missing trigger ID. No messages will be sent.";
        // An empty id cannot tell one client from another, so the entries go before any press is
        // recorded under it.
        control->entries.clear();
    }

    std::weak_ptr<MomentarySubscriber> subscriber;
    if (control->releaseAll) {
        // Every page that leaves sends one: one line per 10 s at most, counting the others.
        if (const size_t times = _releaseLines.Add()) {
            LOG(INFO) << "Releasing all momentary for subscriber: " << triggerId << " (" << times
                      << " such since the last such line)";
        }
        // Entries that come with a release-all are never sent.
        control->entries.clear();
        subscriber = _GetSubscriber(message->originAdapterId, triggerId);
        // Read before the release below, which would leave nothing to list.
        const std::unordered_set<uint16_t> held = _pressed->GetMomentaryIdsForSubscriber(subscriber);
        _pressed->ReleaseAllMomentaryForSubscriber(subscriber);
        // These releases go through the same check as any other: a channel another client still
        // holds stays on.
        for (uint16_t channelId : held) {
            control->entries.push_back({msg::kChannelKindMomentary, channelId, 0, 0});
        }
    }

    // One flag per entry, matched by index, so entries must not be added or removed until the
    // second loop has run.
    std::vector<bool> swallowed(control->entries.size(), false);
    for (std::size_t i = 0; i < control->entries.size(); ++i) {
        const msg::MfdControlEntry& entry = control->entries[i];
        if (entry.kind != msg::kChannelKindMomentary) {
            continue;
        }
        subscriber = _GetSubscriber(message->originAdapterId, triggerId);
        // The two calls answer in opposite senses: MomentaryPressed returns true when the entry is
        // to go on, MomentaryReleased returns true when it is to be swallowed. If clients A and B
        // press channel 7 and then A and B release it, A's press and B's release are sent and the
        // two between are absorbed.
        if (entry.state == 1) {
            LOG(TRACE) << "User pressed momentary " << entry.channelId;
            swallowed[i] = !_pressed->MomentaryPressed(subscriber, entry.channelId);
        } else {
            LOG(TRACE) << "User released momentary " << entry.channelId;
            swallowed[i] = _pressed->MomentaryReleased(subscriber, entry.channelId);
        }
    }

    std::vector<msg::MfdControlEntry> sent;
    sent.reserve(control->entries.size());
    for (std::size_t i = 0; i < control->entries.size(); ++i) {
        if (!swallowed[i]) {
            sent.push_back(control->entries[i]);
        }
    }
    control->entries = std::move(sent);
    // Still empty when no momentary entry came, and then nothing is dropped; otherwise a message
    // has one client, so this is the only record it touched.
    _ForgetIfIdle(subscriber);
}

std::weak_ptr<MomentarySubscriber> MfdControlProcessor::_GetSubscriber(uint8_t adapterId, const std::string& triggerId) {
    for (const std::shared_ptr<MomentarySubscriber>& known : _subscribers) {
        if (known->adapterId == adapterId && known->triggerId == triggerId) {
            return known;
        }
    }
    _subscribers.push_back(std::make_shared<MomentarySubscriber>(adapterId, triggerId));
    return _subscribers.back();
}

void MfdControlProcessor::_ForgetIfIdle(const std::weak_ptr<MomentarySubscriber>& subscriber) {
    const std::shared_ptr<MomentarySubscriber> known = subscriber.lock();
    if (!known || !_pressed->GetMomentaryIdsForSubscriber(subscriber).empty()) {
        return;
    }
    _subscribers.erase(std::remove(_subscribers.begin(), _subscribers.end(), known), _subscribers.end());
}

}  // namespace qel::core::processors
