// The record of one server-streaming call: one request, then any number of MessageWrapper messages.
// The stream writes its reply member first; every later message waits in the peer's client queue,
// is written one at a time, and the stream sleeps while the queue is empty until the client wakes it.
#pragma once

#include "core/api/base_call_data.h"

namespace qel::core::api {

template <typename TCallDataImpl, typename TRequest, typename TResponse>
class CallDataStream : public BaseCallData<TCallDataImpl, TRequest, TResponse> {
    using Base = BaseCallData<TCallDataImpl, TRequest, TResponse>;

public:
    using Writer = grpc::ServerAsyncWriter<TResponse>;
    using RequestFunction = std::function<void(grpc::ServerContext*, TRequest*, Writer*, grpc::CompletionQueue*,
                                               grpc::ServerCompletionQueue*, void*)>;

    // Registered for its call when the constructor returns. `isStream` is always given true.
    CallDataStream(std::weak_ptr<CallDataConfiguration> configuration, std::weak_ptr<IApiEndPoint> endPoint,
                   std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> adapter, grpc::ServerCompletionQueue* completionQueue,
                   RequestFunction requestFunction, bool isStream,
                   std::chrono::milliseconds finishDelay = kDefaultFinishDelay)
        : Base(std::move(configuration), std::move(endPoint), std::move(adapter), completionQueue, isStream,
               finishDelay),
          _writer(&this->_context),
          _requestFunction(std::move(requestFunction)) {
        this->Proceed(true, true);
    }

    // Queues the message for the peer; the client wakes its registered stream.
    void SetResponse(const google::protobuf::Any& message) override {
        this->_RefreshApiClient();
        if (auto client = this->_client.lock()) {
            client->QueueMessage(message);
        }
    }

    void Finish(grpc::Status status) override {
        if (this->_context.IsCancelled()) {
            return;
        }
        LOG(DEBUG) << "Stream is not canceled - Run finish";
        _writer.Finish(ForTheWire(status), new CallDataTag{this->_tagId, CallDataTagType::FINISH});
        this->_status = CallDataStatus::FINISH;
    }

    void CreateNext() override {
        auto endPoint = this->_endPoint.lock();
        if (!endPoint) {
            return;
        }
        std::shared_ptr<ICallData> next =
            std::make_shared<CallDataStream>(this->_configuration, this->_endPoint, this->_adapter,
                                             this->_completionQueue, _requestFunction, true, this->_finishDelay);
        endPoint->AddCallData(std::move(next));
    }

    void _ProcessExtend() override {
        auto endPoint = this->_endPoint.lock();
        if (!endPoint) {
            return;
        }
        auto client = endPoint->GetApiClient(this->GetPeer()).lock();
        if (!client) {
            return;
        }
        client->Touch();
        // A queued message of the wrong type is dropped and the next one tried, so that one bad
        // message cannot stall the stream.
        while (!client->IsQueueEmpty()) {
            LOG(DEBUG) << "Writing response data";
            if (_Write(client->GetQueueFrontAndPop())) {
                return;
            }
        }
        LOG(DEBUG) << "Queue is empty";
        this->_sleeping = true;
    }

    void _KeepOpen() override {
        google::protobuf::Any first;
        first.PackFrom(this->_response);
        WriteResponse(first);
    }

    void WriteResponse(google::protobuf::Any& message) override { _Write(message); }

    void RequestRpc() override {
        _requestFunction(&this->_context, &this->_request, &_writer, this->_completionQueue, this->_completionQueue,
                         this->_createTag);
    }

private:
    // Starts one write; false when the message is not a TResponse and nothing was written.
    bool _Write(const google::protobuf::Any& message) {
        LOG(DEBUG) << "Writing stream response";
        if (!message.Is<TResponse>()) {
            LOG(DEBUG) << "Message is of wrong type;";
            return false;
        }
        LOG(DEBUG) << "Message is what I expect";
        TResponse response;
        message.UnpackTo(&response);
        _writer.Write(response, new CallDataTag{this->_tagId, CallDataTagType::WRITE});
        return true;
    }

    Writer _writer;
    RequestFunction _requestFunction;
};

}  // namespace qel::core::api
