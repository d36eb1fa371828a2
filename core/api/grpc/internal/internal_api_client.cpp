#include "core/api/grpc/internal/internal_api_client.h"

#include "core/api/call_failure_status.h"
#include "core/api/i_call_data.h"

namespace qel::core::api {

InternalApiClient::InternalApiClient(std::shared_ptr<base::ISystemTime> time, std::string peer,
                                     std::shared_ptr<NotificationQueues> queues)
    : ApiClient(std::move(time), std::move(peer), kRequestLimit, std::move(queues)) {}

void InternalApiClient::QueueMessage(const google::protobuf::Any& message) {
    if (!_messageQueue.Push(message, NotificationItem{}, _plainTime->Now())) {
        return;
    }
    if (auto stream = _notificationStream.lock()) {
        stream->WakeUp();
    }
}

google::protobuf::Any InternalApiClient::GetQueueFrontAndPop() { return _messageQueue.Pop(); }

void InternalApiClient::SetNotificationStream(std::weak_ptr<ICallData> stream) {
    if (auto previous = _notificationStream.lock()) {
        previous->FinishWithStatus(MakeStreamReplacedStatus());
    }
    SetLastAckTime();
    _notificationStream = std::move(stream);
}

void InternalApiClient::NotificationStreamFinished(std::weak_ptr<ICallData> stream) {
    auto finished = stream.lock();
    if (finished && _notificationStream.lock() == finished) {
        _notificationStream.reset();
    }
}

}  // namespace qel::core::api
