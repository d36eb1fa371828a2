// A caller of the internal API (the supervisor). It keeps the bookkeeping of the public API's client
// record, but every message it is given is queued for its stream whether or not one is open (within
// the same bounds), up to 100 requests a second are allowed, and no keep-alive is ever sent or awaited.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/api/api_client.h"

namespace qel::core::api {

class InternalApiClient : public ApiClient {
public:
    static constexpr uint32_t kRequestLimit = 100;

    InternalApiClient(std::shared_ptr<base::ISystemTime> time, std::string peer,
                      std::shared_ptr<NotificationQueues> queues = nullptr);

    // Queued unfiltered, also without a stream: the next stream of the peer writes it. Every answer
    // counts (nothing replaces another), up to the queue's bounds.
    void QueueMessage(const google::protobuf::Any& message) override;
    google::protobuf::Any GetQueueFrontAndPop() override;
    // Ends the previous stream; the subscriptions stay as they are.
    void SetNotificationStream(std::weak_ptr<ICallData> stream) override;
    void NotificationStreamFinished(std::weak_ptr<ICallData> stream) override;
    // The supervisor's streams are never ended for missing acknowledgements.
    void CheckKeepAlive() override {}
};

}  // namespace qel::core::api
