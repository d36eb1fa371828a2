// Channel operations on their way to the bus: a momentary channel goes on with the first press of
// any client and off with the release of its last holder; further presses and early releases are
// swallowed, and a client's release-all becomes the releases it needs. Other kinds pass untouched.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/log_throttle.h"
#include "core/gateway/iqel_core_processor.h"
#include "core/momentary_pressed_collection.h"
#include "core/momentary_subscriber.h"

namespace qel::core::processors {

class MfdControlProcessor : public gateway::IQelCoreProcessor {
public:
    explicit MfdControlProcessor(std::shared_ptr<MomentaryPressedCollection> pressed);

    std::string GetName() const override;
    // Edits the MfdControlMessage's entries in place; a client is its (origin adapter id, request id).
    void Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) override;

    // The clients that hold at least one momentary channel.
    std::size_t GetSubscriberCount() const { return _subscribers.size(); }

private:
    base::LogThrottle _releaseLines{std::chrono::seconds{10}};
    std::weak_ptr<MomentarySubscriber> _GetSubscriber(uint8_t adapterId, const std::string& triggerId);
    void _ForgetIfIdle(const std::weak_ptr<MomentarySubscriber>& subscriber);

    std::shared_ptr<MomentaryPressedCollection> _pressed;
    // A client's record lives while it holds a channel; one that holds nothing is dropped, and the
    // same client gets a fresh record on its next press.
    std::vector<std::shared_ptr<MomentarySubscriber>> _subscribers;
};

}  // namespace qel::core::processors
