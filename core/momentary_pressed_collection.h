// Who holds which momentary channel: one entry per press, in the order of the presses, so that a
// channel goes on with the first press and off with the release of its last holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "core/momentary_subscriber.h"

namespace qel::core {

class MomentaryPressedCollection {
public:
    // Records the press; true when nobody held the channel before, so the press must be sent.
    bool MomentaryPressed(std::weak_ptr<MomentarySubscriber> subscriber, uint16_t channelId);
    // Drops every press of the channel by this subscriber; true when somebody else still holds it,
    // so the release must not be sent.
    bool MomentaryReleased(std::weak_ptr<MomentarySubscriber> subscriber, uint16_t channelId);
    // Drops every press of this subscriber.
    void ReleaseAllMomentaryForSubscriber(std::weak_ptr<MomentarySubscriber> subscriber);
    // The channels this subscriber holds.
    std::unordered_set<uint16_t> GetMomentaryIdsForSubscriber(std::weak_ptr<MomentarySubscriber> subscriber) const;
    // The number of presses recorded for the channel, whoever made them.
    std::size_t GetCountForId(uint16_t channelId) const;

private:
    // Subscribers are held weakly: the collection never keeps a client alive.
    std::vector<std::tuple<std::weak_ptr<MomentarySubscriber>, uint16_t>> _pressed;
};

}  // namespace qel::core
