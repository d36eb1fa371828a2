// A caller of the public API: its key, its notification stream with subscriptions and queue, the
// calls that wait for the core, its keep-alive ages and its request rate (10 a second).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/isystem_time.h"
#include "core/api/i_api_client.h"
#include "core/api/notification_queue.h"
#include "core/api/request_rate_limit.h"

namespace protocol::qel::api::v1 {
class MessageWrapper;
}  // namespace protocol::qel::api::v1

namespace qel::core::api {

class ApiClient : public IApiClient {
public:
    static constexpr uint32_t kRequestLimit = 10;
    // A stream is ended when no acknowledgement came for more than this many whole seconds.
    static constexpr std::chrono::seconds kAckTimeout{10};
    // A keep-alive is queued once the last one is at least this old.
    static constexpr std::chrono::seconds kKeepAliveInterval{5};

    // `queues`: the bounds the client's queue shares with the end point's other clients (bounds of
    // its own when none are given). The keep-alive and access times are taken on `time`; when it
    // is a RunningClock, the request rate and the queue's ages are taken on its plain clock.
    ApiClient(std::shared_ptr<base::ISystemTime> time, std::string peer,
              std::shared_ptr<NotificationQueues> queues = nullptr);
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    void AddSubscriptionType(uint32_t subscriptionType) override;
    void AddChannelSubscription(uint32_t channelIdentifier) override;
    void QueueMessage(const google::protobuf::Any& message) override;
    bool IsQueueEmpty() override;
    google::protobuf::Any GetQueueFrontAndPop() override;
    void SetNotificationStream(std::weak_ptr<ICallData> stream) override;
    void NotificationStreamFinished(std::weak_ptr<ICallData> stream) override;
    void SetLastAckTime() override;
    TimePoint GetLastAckTime() override;
    void SetLastKeepAliveTime() override;
    TimePoint GetLastKeepAliveTime() override;
    std::string AddWaitingCallData(std::weak_ptr<ICallData> callData) override;
    std::weak_ptr<ICallData> TakeWaitingCallData(const std::string& id) override;
    std::weak_ptr<ICallData> GetStreamCallData(const std::string& id) override;
    bool HasNotificationStream() override { return !_notificationStream.expired(); }
    std::string GetClientKey() override;
    void SetClientKey(const std::string& key) override;
    void CheckKeepAlive() override;
    TimePoint GetLastAccessTime() override;
    void Touch() override;
    bool IsRequestAllowed() override;
    std::string GetPeer() override;

protected:
    // For client records of other APIs that share this record's bookkeeping under another limit.
    ApiClient(std::shared_ptr<base::ISystemTime> time, std::string peer, uint32_t requestLimit,
              std::shared_ptr<NotificationQueues> queues);

    // The queue passed a bound and was emptied: the stream ends with RESOURCE_EXHAUSTED and is
    // forgotten.
    void _QueueOverflowed();

private:
    // Whether the subscriptions let the notification through.
    bool _IsSubscribed(const protocol::qel::api::v1::MessageWrapper& wrapper) const;

protected:
    TimePoint _lastAckTime;
    TimePoint _lastKeepAliveTime;
    TimePoint _lastAccessTime;
    std::weak_ptr<ICallData> _notificationStream;
    // "Call data stream is expired" was logged for the present lack of a stream.
    bool _expiredLogged = false;
    NotificationQueue _messageQueue;
    std::unordered_set<uint32_t> _channelSubscriptions;
    std::unordered_set<uint32_t> _subscriptionTypes;
    std::string _clientKey;
    std::unordered_map<std::string, std::weak_ptr<ICallData>> _waitingCallData;
    std::shared_ptr<base::ISystemTime> _time;       // keep-alive and access times
    std::shared_ptr<base::ISystemTime> _plainTime;  // the request rate and the queue's ages
    RequestRateLimit _rateLimit;
    std::string _peer;
};

}  // namespace qel::core::api
