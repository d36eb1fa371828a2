// One caller of a gRPC API, keyed by the peer text that gRPC reports for its calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/any.pb.h>

namespace qel::core::api {

class ICallData;

class IApiClient {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~IApiClient() = default;

    virtual void AddSubscriptionType(uint32_t subscriptionType) = 0;
    virtual void AddChannelSubscription(uint32_t channelIdentifier) = 0;
    // Queues a packed MessageWrapper for the caller's stream (as its subscriptions allow) and wakes it.
    virtual void QueueMessage(const google::protobuf::Any& message) = 0;
    virtual bool IsQueueEmpty() = 0;
    // Removes and returns the oldest queued message; only called on a non-empty queue.
    virtual google::protobuf::Any GetQueueFrontAndPop() = 0;
    // Makes the record the caller's notification stream, ending the previous one.
    virtual void SetNotificationStream(std::weak_ptr<ICallData> stream) = 0;
    // The record reached its final state; the client forgets it if it is its stream.
    virtual void NotificationStreamFinished(std::weak_ptr<ICallData> stream) = 0;
    // Whether a notification stream of the client is open.
    virtual bool HasNotificationStream() = 0;
    virtual void SetLastAckTime() = 0;
    virtual TimePoint GetLastAckTime() = 0;
    virtual void SetLastKeepAliveTime() = 0;
    virtual TimePoint GetLastKeepAliveTime() = 0;
    // Keeps a record that waits for the core's reply under its text id; returns the id (empty if
    // the record is gone).
    virtual std::string AddWaitingCallData(std::weak_ptr<ICallData> callData) = 0;
    virtual std::weak_ptr<ICallData> TakeWaitingCallData(const std::string& id) = 0;
    // The notification stream, if it is alive and carries this text id.
    virtual std::weak_ptr<ICallData> GetStreamCallData(const std::string& id) = 0;
    virtual std::string GetClientKey() = 0;
    virtual void SetClientKey(const std::string& key) = 0;
    // Called every second: ends a stream whose acknowledgements lapsed, queues keep-alives.
    virtual void CheckKeepAlive() = 0;
    virtual TimePoint GetLastAccessTime() = 0;
    virtual void Touch() = 0;
    // Counts one request and tells whether the caller stays within its request rate.
    virtual bool IsRequestAllowed() = 0;
    virtual std::string GetPeer() = 0;
};

}  // namespace qel::core::api
