// The call record of a remote call on an asynchronous gRPC server: one object per call, registered
// for its method's next call in its constructor, moved one step by every completion event of that
// call (on the loop thread), until the end point removes it after its finish event.
//
// BaseCallData is the state machine shared by every method: registration, the gates a call must
// pass (client, configuration checksum, deadline, request rate), the hand-over to the method's
// command, sleeping and waking, cancellation and the delayed finish. CallDataRequestReply adds what
// a unary call needs; CallDataStream (base_call_data_stream.h) what a server stream needs.
#pragma once

#include <easylogging++.h>
#include <google/protobuf/any.pb.h>
#include <google/protobuf/empty.pb.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/api/api_gate.h"
#include "core/api/call_cmd/base_call_cmd.h"
#include "core/api/call_failure_status.h"
#include "core/api/i_api_client.h"
#include "core/api/i_api_configuration.h"
#include "core/api/i_api_endpoint.h"
#include "core/api/i_call_data.h"

namespace qel::core::api {

// A call that ended without a reply stays this long before its record is removed.
inline constexpr std::chrono::milliseconds kDefaultFinishDelay{5000};
// A call whose deadline lies further ahead is refused (where the deadline gate applies).
inline constexpr std::chrono::nanoseconds kMaxDeadlineAhead{5'000'000'000};

namespace detail {

// "HH:MM:SS.mmm" of a system-clock time in nanoseconds, local time, milliseconds unpadded.
inline std::string FormatDeadline(int64_t nanoseconds) {
    const std::time_t seconds = static_cast<std::time_t>(nanoseconds / 1'000'000'000);
    std::tm local{};
    char clock[16] = "";
    if (localtime_r(&seconds, &local) != nullptr) {
        std::strftime(clock, sizeof(clock), "%H:%M:%S", &local);
    }
    char millis[24];
    std::snprintf(millis, sizeof(millis), "%lld", static_cast<long long>((nanoseconds / 1'000'000) % 1000));
    return std::string(clock) + "." + millis;
}

}  // namespace detail

template <typename TCallDataImpl, typename TRequest, typename TResponse>
class BaseCallData : public ICallData {
public:
    BaseCallData(std::weak_ptr<CallDataConfiguration> configuration, std::weak_ptr<IApiEndPoint> endPoint,
                 std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> adapter, grpc::ServerCompletionQueue* completionQueue,
                 bool isStream, std::chrono::milliseconds finishDelay)
        : _configuration(configuration),  // throws std::bad_weak_ptr when the configuration is gone
          _endPoint(std::move(endPoint)),
          _completionQueue(completionQueue),
          _command(_endPoint, adapter),
          _adapter(std::move(adapter)),
          _isStream(isStream),
          _finishDelay(finishDelay) {
        if (auto endPointLocked = _endPoint.lock()) {
            _tagId = endPointLocked->NextTagId();
            _createTag = new CallDataTag{_tagId, CallDataTagType::CREATE};
        }
        _checkChecksum = _configuration->checkChecksum;
        _checkDeadline = _configuration->checkDeadline;
    }

    ~BaseCallData() override {
        // A record that never received its call still owns its notify-when-done tag: gRPC hands
        // that tag back only for a call that arrived.
        if (!_callArrived) {
            delete _notifyTag;
        }
    }

    void ArrivedAfterShutDown() override { _callArrived = true; }

    void Arrive() override { _Arrive(true); }
    void ArriveLast() override { _Arrive(false); }

    void RegisterAnother() override { CreateNext(); }

    void CutFinishDelay() override {
        if (_finishAlarmSet) {
            _finishAlarm.Cancel();
        }
    }

    void Proceed(bool ok, bool running) override {
        if (!ok) {
            _status = CallDataStatus::FINISH_NEXT;
            _FinishNext(running);
            return;
        }
        switch (_status) {
            case CallDataStatus::CREATE:
                _LogState("-CREATE");
                _Create();
                break;
            case CallDataStatus::PROCESS_FIRST:
                _LogState("-PROCESS_FIRST");
                _ProcessFirst();
                break;
            case CallDataStatus::PROCESS:
                _LogState("-PROCESS");
                _Process(running);
                break;
            case CallDataStatus::FINISH_NEXT:
                _FinishNext(running);
                break;
            case CallDataStatus::FINISH:
                _Finish();
                break;
        }
    }

    void WakeUp() override {
        LOG(DEBUG) << "Wake up call data stream;";
        if (_status != CallDataStatus::PROCESS) {
            LOG(DEBUG) << "Call status is not running";
            return;
        }
        if (!_sleeping) {
            LOG(DEBUG) << "Call data is not sleeping";
            return;
        }
        _alarm.Set(_completionQueue, gpr_now(GPR_CLOCK_REALTIME), new CallDataTag{_tagId, CallDataTagType::WAKE_UP});
        _sleeping = false;
    }

    void SetResponse(const google::protobuf::Any& message) override {
        // An Empty reply has nothing to set.
        if (message.Is<TResponse>() && !message.Is<google::protobuf::Empty>()) {
            message.UnpackTo(&_response);
        }
    }

    void Cancel() override { FinishWithStatus(MakeConfigurationReloadedStatus()); }

    // The client's own address and port, also for a connection that came through the gate.
    std::string GetPeer() override { return ApiGate::PeerOf(_context.peer()); }

    void FinishWithStatus(const grpc::Status& status) override {
        if (_status == CallDataStatus::PROCESS) {
            Finish(status);
        }
    }

    CallDataTag* GetCreateTag() override { return _createTag; }
    uint64_t GetTagId() override { return _tagId; }
    CallDataStatus GetStatus() override { return _status; }
    bool IsStream() override { return _isStream; }

    // Sends the final status (a unary call with its reply) under a new finish tag.
    virtual void Finish(grpc::Status status) = 0;
    // Makes the successor record of the same method and hands it to the end point.
    virtual void CreateNext() = 0;
    // The kind's part of a later step: unary replies, a stream writes its next message or sleeps.
    virtual void _ProcessExtend() {}
    // Follows a command that keeps the call open: unary sleeps, a stream writes its reply member.
    virtual void _KeepOpen() {}
    // Writes one stream message; nothing on a unary record.
    virtual void WriteResponse(google::protobuf::Any& message) = 0;
    // Registers the record for its method's next call.
    virtual void RequestRpc() = 0;

protected:
    void _LogState(const char* state) const { LOG(DEBUG) << static_cast<const void*>(_createTag) << state; }

    // The steady-state client lookup: the end point finds or creates the peer's client. A gone end
    // point leaves the previous reference.
    void _RefreshApiClient() {
        if (auto endPoint = _endPoint.lock()) {
            _client = endPoint->GetApiClient(GetPeer());
        }
    }

    void _Create() {
        _LogState("-CREATE-C");
        _status = CallDataStatus::PROCESS_FIRST;
        _notifyTag = new CallDataTag{_tagId, CallDataTagType::NOTIFY_WHEN_DONE};
        _context.AsyncNotifyWhenDone(_notifyTag);
        RequestRpc();
    }

    void _ProcessFirst() {
        // A call the end point has not yet taken through its arrival.
        Arrive();
        if (_context.IsCancelled()) {
            _status = CallDataStatus::FINISH_NEXT;
            return;
        }
        _status = CallDataStatus::PROCESS;

        // A call without a deadline has the latest time point.
        const int64_t deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     _context.deadline().time_since_epoch())
                                     .count();
        const int64_t allowed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch() + kMaxDeadlineAhead)
                                    .count();

        std::shared_ptr<IApiClient> client;
        bool mismatch = true;
        if (auto endPoint = _endPoint.lock()) {
            client = endPoint->GetApiClient(GetPeer()).lock();
            if (!client) {
                LOG(ERROR) << "Could not get ApiClient. Cancelling request...";
                Finish(grpc::Status::CANCELLED);
                return;
            }
            auto configuration = endPoint->GetConfiguration();
            mismatch = configuration ? configuration->IsChecksumMismatch() : false;
            SetId(endPoint->NextCallId());
            client->Touch();
            if (_isStream) {
                client->SetNotificationStream(weak_from_this());
            }
        }

        if (mismatch && _checkChecksum) {
            LOG(DEBUG) << "Checksum mismatch.";
            Finish(MakeChecksumMismatchStatus());
            return;
        }
        if (!client) {
            // Only while the end point is being destroyed: no client to count or serve the call.
            Finish(grpc::Status::CANCELLED);
            return;
        }
        if (allowed < deadline && _checkDeadline) {
            LOG(TRACE) << "API - Client deadline is too big: " << detail::FormatDeadline(deadline)
                       << "  Allowed: " << detail::FormatDeadline(allowed);
            Finish(MakeDeadlineTooBigStatus());
            return;
        }
        if (!client->IsRequestAllowed()) {
            Finish(MakeTooManyRequestsStatus());
            return;
        }

        call_cmd::Result result = _command.DoProcess(shared_from_this(), client.get(), _request, _response);
        if (result.finish) {
            Finish(result.status);
        } else {
            _KeepOpen();
        }
    }

    void _Process(bool running) {
        if (_context.IsCancelled()) {
            // Nothing else may ever arrive for a call cancelled while it waited with no operation
            // outstanding, so the record schedules its own removal.
            _status = CallDataStatus::FINISH_NEXT;
            _FinishNext(running);
            return;
        }
        _RefreshApiClient();
        if (auto client = _client.lock()) {
            client->Touch();
        }
        _ProcessExtend();
    }

    void _Arrive(bool registerNext) {
        if (_status != CallDataStatus::PROCESS_FIRST || _callArrived) {
            return;
        }
        _LogState("-PROCESS_FIRST-C");
        _callArrived = true;
        // Whatever becomes of this call, the method has a waiting record again (unless the end
        // point gives one of its records back).
        if (registerNext) {
            CreateNext();
        }
    }

    void _FinishNext(bool running) {
        _LogState("-FINISH_NEXT");
        _status = CallDataStatus::FINISH;
        // One delayed finish is enough: its event removes the record.
        if (running && !_finishAlarmSet) {
            _finishAlarmSet = true;
            _finishAlarm.Set(_completionQueue,
                             gpr_time_from_millis(static_cast<int64_t>(_finishDelay.count()), GPR_TIMESPAN),
                             new CallDataTag{_tagId, CallDataTagType::FINISH});
        }
    }

    void _Finish() {
        _LogState("-FINISH");
        if (_isStream) {
            if (auto client = _client.lock()) {
                client->NotificationStreamFinished(weak_from_this());
            }
        }
    }

    std::shared_ptr<CallDataConfiguration> _configuration;
    std::weak_ptr<IApiEndPoint> _endPoint;
    grpc::ServerCompletionQueue* _completionQueue;
    grpc::ServerContext _context;
    TCallDataImpl _command;
    grpc::Alarm _alarm;
    std::weak_ptr<IApiClient> _client;
    TRequest _request;
    TResponse _response;
    bool _checkChecksum = false;
    bool _checkDeadline = false;
    CallDataStatus _status = CallDataStatus::CREATE;
    std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> _adapter;
    bool _isStream;
    bool _sleeping = false;
    uint64_t _tagId = 0;
    CallDataTag* _createTag = nullptr;
    // The delayed finish has an alarm of its own, so that it never re-arms a pending wake-up.
    grpc::Alarm _finishAlarm;
    bool _finishAlarmSet = false;
    std::chrono::milliseconds _finishDelay;
    CallDataTag* _notifyTag = nullptr;
    bool _callArrived = false;
};

// The record of one unary call: one request, one reply.
template <typename TCallDataImpl, typename TRequest, typename TResponse>
class CallDataRequestReply : public BaseCallData<TCallDataImpl, TRequest, TResponse> {
    using Base = BaseCallData<TCallDataImpl, TRequest, TResponse>;

public:
    using Responder = grpc::ServerAsyncResponseWriter<TResponse>;
    using RequestFunction = std::function<void(grpc::ServerContext*, TRequest*, Responder*, grpc::CompletionQueue*,
                                               grpc::ServerCompletionQueue*, void*)>;

    // Registered for its call when the constructor returns.
    CallDataRequestReply(std::weak_ptr<CallDataConfiguration> configuration, std::weak_ptr<IApiEndPoint> endPoint,
                         std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> adapter,
                         grpc::ServerCompletionQueue* completionQueue, RequestFunction requestFunction,
                         std::chrono::milliseconds finishDelay = kDefaultFinishDelay)
        : Base(std::move(configuration), std::move(endPoint), std::move(adapter), completionQueue, false,
               finishDelay),
          _responder(&this->_context),
          _requestFunction(std::move(requestFunction)) {
        this->Proceed(true, true);
    }

    void Finish(grpc::Status status) override {
        _responder.Finish(this->_response, ForTheWire(status), new CallDataTag{this->_tagId, CallDataTagType::FINISH});
        this->_status = CallDataStatus::FINISH;
    }

    void CreateNext() override {
        auto endPoint = this->_endPoint.lock();
        if (!endPoint) {
            return;
        }
        std::shared_ptr<ICallData> next = std::make_shared<CallDataRequestReply>(
            this->_configuration, this->_endPoint, this->_adapter, this->_completionQueue, _requestFunction,
            this->_finishDelay);
        endPoint->AddCallData(std::move(next));
    }

    void _ProcessExtend() override {
        auto endPoint = this->_endPoint.lock();
        if (!endPoint) {
            return;
        }
        if (!endPoint->GetApiClient(this->GetPeer()).lock()) {
            return;
        }
        Finish(grpc::Status::OK);
    }

    void _KeepOpen() override { this->_sleeping = true; }

    void WriteResponse(google::protobuf::Any&) override {}

    void RequestRpc() override {
        _requestFunction(&this->_context, &this->_request, &_responder, this->_completionQueue,
                         this->_completionQueue, this->_createTag);
    }

private:
    Responder _responder;
    RequestFunction _requestFunction;
};

}  // namespace qel::core::api
