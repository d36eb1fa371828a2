/*
 * Keeps the presses of momentary channels as a flat list of holder and channel pairs and works out
 * from it when a press or release has to reach the bus. Both answers come from the same count: a
 * press counts before its own entry is added, a release after the subscriber's entries are gone.
 * Nothing here sends anything or takes a lock, so callers act on the returned flag and serialise
 * their calls.
 */
#include "core/momentary_pressed_collection.h"

#include <algorithm>

#include <easylogging++.h>

namespace qel::core {

bool MomentaryPressedCollection::MomentaryPressed(std::weak_ptr<MomentarySubscriber> subscriber, uint16_t channelId) {
    // Counted before the entry is added; afterwards the count would be at least 1 and no press
    // would ever be sent.
    const std::size_t count = GetCountForId(channelId);
    LOG(TRACE) << "momentaryPressed() - currentCountForId:" << count;
    const bool send = count == 0;
    if (send) {
        LOG(TRACE) << "Momentary button " << channelId << " sending 'on'";
    }
    _pressed.emplace_back(std::move(subscriber), channelId);
    return send;
}

bool MomentaryPressedCollection::MomentaryReleased(std::weak_ptr<MomentarySubscriber> subscriber, uint16_t channelId) {
    const std::shared_ptr<MomentarySubscriber> releasing = subscriber.lock();
    // A null pointer would compare equal to every expired holder, so without this test the erase
    // could drop entries of other clients.
    if (releasing) {
        // Takes repeated presses too: if A pressed channel 7 twice and B once, A's release removes
        // two entries and B's one remains, so the result is true.
        _pressed.erase(std::remove_if(_pressed.begin(), _pressed.end(),
                                      [&](const auto& entry) {
                                          return std::get<1>(entry) == channelId &&
                                                 std::get<0>(entry).lock() == releasing;
                                      }),
                       _pressed.end());
    }
    return GetCountForId(channelId) != 0;
}

void MomentaryPressedCollection::ReleaseAllMomentaryForSubscriber(std::weak_ptr<MomentarySubscriber> subscriber) {
    // Compared by the subscriber referred to; two references to subscribers that are gone compare equal.
    const std::shared_ptr<MomentarySubscriber> releasing = subscriber.lock();
    // The ids are collected first because MomentaryReleased erases from _pressed, which would
    // invalidate the iterators of a loop over it.
    std::vector<uint16_t> held;
    for (const auto& [holder, channelId] : _pressed) {
        if (holder.lock() == releasing) {
            held.push_back(channelId);
        }
    }
    for (uint16_t channelId : held) {
        MomentaryReleased(subscriber, channelId);
    }
}

std::unordered_set<uint16_t> MomentaryPressedCollection::GetMomentaryIdsForSubscriber(
    std::weak_ptr<MomentarySubscriber> subscriber) const {
    // A set, so a channel pressed twice by the same subscriber appears once.
    std::unordered_set<uint16_t> held;
    const std::shared_ptr<MomentarySubscriber> holding = subscriber.lock();
    if (!holding) {
        return held;
    }
    for (const auto& [holder, channelId] : _pressed) {
        if (holder.lock() == holding) {
            held.insert(channelId);
        }
    }
    return held;
}

std::size_t MomentaryPressedCollection::GetCountForId(uint16_t channelId) const {
    return static_cast<std::size_t>(std::count_if(_pressed.begin(), _pressed.end(), [channelId](const auto& entry) {
        return std::get<1>(entry) == channelId;
    }));
}

}  // namespace qel::core
