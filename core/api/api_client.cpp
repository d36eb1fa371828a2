#include "core/api/api_client.h"

#include "base/running_clock.h"

#include <easylogging++.h>

#include "core/api/call_failure_status.h"
#include "core/api/i_call_data.h"
#include "qel-api.pb.h"

namespace qel::core::api {

namespace v1 = protocol::qel::api::v1;

namespace {

// The channel of a packed channel status update of type TUpdate; false for any other message.
template <typename TUpdate>
bool _ChannelOf(const google::protobuf::Any& message, uint32_t& channel) {
    if (!message.Is<TUpdate>()) {
        return false;
    }
    TUpdate update;
    message.UnpackTo(&update);
    channel = update.channelidentifier();
    return true;
}

bool _IsChannelUpdate(const google::protobuf::Any& message, uint32_t& channel) {
    return _ChannelOf<v1::ChannelStatusUpdatePulse>(message, channel) ||
           _ChannelOf<v1::ChannelStatusUpdateMomentary>(message, channel) ||
           _ChannelOf<v1::ChannelStatusUpdateDimmer>(message, channel) ||
           _ChannelOf<v1::ChannelStatusUpdateSignalValue>(message, channel);
}

// What a notification is to the queue: the state of a channel, of an alert or of the settings,
// which a newer state of the same replaces; a keep-alive; or anything else.
NotificationItem _ItemOf(const v1::MessageWrapper& wrapper) {
    const auto& inner = wrapper.message();
    uint32_t channel = 0;
    if (_IsChannelUpdate(inner, channel)) {
        return NotificationItem::State("channel " + std::to_string(channel));
    }
    if (inner.Is<v1::AlertStatus>()) {
        v1::AlertStatus alert;
        inner.UnpackTo(&alert);
        return NotificationItem::State("alert " + std::to_string(alert.alertid()));
    }
    if (inner.Is<v1::Settings>()) {
        return NotificationItem::State("settings");
    }
    if (inner.Is<v1::KeepAlive>()) {
        return NotificationItem::KeepAlive();
    }
    return {};
}

std::shared_ptr<base::ISystemTime> PlainClockOf(const std::shared_ptr<base::ISystemTime>& time) {
    if (const auto running = std::dynamic_pointer_cast<base::RunningClock>(time)) {
        return running->Plain();
    }
    return time;
}

}  // namespace

ApiClient::ApiClient(std::shared_ptr<base::ISystemTime> time, std::string peer,
                     std::shared_ptr<NotificationQueues> queues)
    : ApiClient(std::move(time), std::move(peer), kRequestLimit, std::move(queues)) {}

ApiClient::ApiClient(std::shared_ptr<base::ISystemTime> time, std::string peer, uint32_t requestLimit,
                     std::shared_ptr<NotificationQueues> queues)
    : _lastAckTime(time->Now()),
      _lastKeepAliveTime(_lastAckTime),
      _lastAccessTime(_lastAckTime),
      _messageQueue(std::move(queues), peer),
      _time(time),
      _plainTime(PlainClockOf(time)),
      _rateLimit(_plainTime, requestLimit),
      _peer(std::move(peer)) {
    _messageQueue.SetOnOverflow([this] { _QueueOverflowed(); });
}

void ApiClient::AddSubscriptionType(uint32_t subscriptionType) { _subscriptionTypes.insert(subscriptionType); }

void ApiClient::AddChannelSubscription(uint32_t channelIdentifier) { _channelSubscriptions.insert(channelIdentifier); }

bool ApiClient::_IsSubscribed(const v1::MessageWrapper& wrapper) const {
    const auto& inner = wrapper.message();
    // Channel updates are filtered by channel only; the first type that matches decides.
    uint32_t channel = 0;
    if (_IsChannelUpdate(inner, channel)) {
        return _channelSubscriptions.count(channel) != 0;
    }
    if (inner.Is<v1::Settings>()) {
        return _subscriptionTypes.count(v1::SUBSCRIPTION_TYPE_SETTINGS) != 0;
    }
    if (inner.Is<v1::AlertStatus>()) {
        return _subscriptionTypes.count(v1::SUBSCRIPTION_TYPE_ALERTS) != 0;
    }
    return true;
}

void ApiClient::QueueMessage(const google::protobuf::Any& message) {
    auto stream = _notificationStream.lock();
    if (!stream) {
        // Said once per client and stream: every notification reaches every client, and an idle
        // client would otherwise log each of them.
        if (!_expiredLogged) {
            _expiredLogged = true;
            LOG(DEBUG) << "Call data stream is expired";
        }
        return;
    }
    v1::MessageWrapper wrapper;
    message.UnpackTo(&wrapper);
    if (!_IsSubscribed(wrapper)) {
        return;
    }
    // Re-packed from the unpacked wrapper, so a message that is no wrapper goes out as an empty one.
    google::protobuf::Any packed;
    packed.PackFrom(wrapper);
    if (_messageQueue.Push(std::move(packed), _ItemOf(wrapper), _plainTime->Now())) {
        stream->WakeUp();
    }
}

bool ApiClient::IsQueueEmpty() { return _messageQueue.Empty(); }

google::protobuf::Any ApiClient::GetQueueFrontAndPop() {
    LOG(DEBUG) << "Queue size: " << _messageQueue.Size();
    return _messageQueue.Pop();
}

void ApiClient::_QueueOverflowed() {
    if (auto stream = _notificationStream.lock()) {
        stream->FinishWithStatus(MakeNotificationsUnreadStatus());
    }
    _notificationStream.reset();
}

void ApiClient::SetNotificationStream(std::weak_ptr<ICallData> stream) {
    _channelSubscriptions.clear();
    _subscriptionTypes.clear();
    if (auto previous = _notificationStream.lock()) {
        previous->FinishWithStatus(MakeStreamReplacedStatus());
    }
    // What waited was for the stream before (its channels, its place): the new stream starts with
    // an empty queue and its own snapshot.
    _messageQueue.Clear();
    SetLastAckTime();
    _notificationStream = std::move(stream);
    _expiredLogged = false;
}

void ApiClient::NotificationStreamFinished(std::weak_ptr<ICallData> stream) {
    auto current = _notificationStream.lock();
    auto finished = stream.lock();
    if (current && current != finished) {
        // An older stream that a newer one already replaced: the subscriptions are the newer one's.
        return;
    }
    _notificationStream.reset();
    _channelSubscriptions.clear();
    _subscriptionTypes.clear();
    _messageQueue.Clear();
}

void ApiClient::SetLastAckTime() { _lastAckTime = _time->Now(); }

IApiClient::TimePoint ApiClient::GetLastAckTime() { return _lastAckTime; }

void ApiClient::SetLastKeepAliveTime() { _lastKeepAliveTime = _time->Now(); }

IApiClient::TimePoint ApiClient::GetLastKeepAliveTime() { return _lastKeepAliveTime; }

std::string ApiClient::AddWaitingCallData(std::weak_ptr<ICallData> callData) {
    auto record = callData.lock();
    if (!record) {
        return {};
    }
    std::string id = record->GetId();
    _waitingCallData[id] = std::move(callData);
    return id;
}

std::weak_ptr<ICallData> ApiClient::TakeWaitingCallData(const std::string& id) {
    auto entry = _waitingCallData.find(id);
    if (entry == _waitingCallData.end()) {
        return {};
    }
    std::weak_ptr<ICallData> record = entry->second.lock();
    _waitingCallData.erase(entry);
    return record;
}

std::weak_ptr<ICallData> ApiClient::GetStreamCallData(const std::string& id) {
    auto stream = _notificationStream.lock();
    if (stream && stream->GetId() == id) {
        return stream;
    }
    return {};
}

std::string ApiClient::GetClientKey() { return _clientKey; }

void ApiClient::SetClientKey(const std::string& key) { _clientKey = key; }

void ApiClient::CheckKeepAlive() {
    if (!_notificationStream.lock()) {
        return;
    }
    const auto now = _time->Now();
    // "More than 10 whole seconds": an age of 11 s or more.
    if (now - _lastAckTime >= kAckTimeout + std::chrono::seconds{1}) {
        if (auto stream = _notificationStream.lock()) {
            LOG(DEBUG) << "Service shutting down the stream!";
            stream->FinishWithStatus(MakeKeepAliveLapsedStatus());
            _notificationStream.reset();
        }
    }
    if (now - _lastKeepAliveTime >= kKeepAliveInterval) {
        v1::KeepAlive keepAlive;
        keepAlive.set_type(v1::KEEP_ALIVE_TYPE_API_HEARTBEAT);
        v1::MessageWrapper wrapper;
        wrapper.set_messagetype(v1::MESSAGE_TYPE_KEEP_ALIVE);
        wrapper.mutable_message()->PackFrom(keepAlive);
        google::protobuf::Any packed;
        packed.PackFrom(wrapper);
        LOG(DEBUG) << "Im setting the keep alive";
        QueueMessage(packed);
        SetLastKeepAliveTime();
    }
}

IApiClient::TimePoint ApiClient::GetLastAccessTime() { return _lastAccessTime; }

void ApiClient::Touch() { _lastAccessTime = _time->Now(); }

bool ApiClient::IsRequestAllowed() { return _rateLimit.IsRequestAllowed(); }

std::string ApiClient::GetPeer() { return _peer; }

}  // namespace qel::core::api
