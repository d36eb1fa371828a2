// The common forms of the internal API's commands. Each posts one gateway message to the core through
// the internal adapter and never waits for the core: a unary call ends at once with OK, a stream
// stays open and carries whatever the bus answers (queued by the internal gateway processor).
#pragma once

#include <easylogging++.h>
#include <google/protobuf/empty.pb.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "base/gateway/iqel_core_message.h"
#include "core/api/call_cmd/base_call_cmd.h"
#include "core/gateway/iqel_core_api_adapter.h"
#include "ProtocolSupervisor.pb.h"

namespace qel::core::api::call_cmd {

template <typename TRequest, typename TResponse>
class InternalCallCmd : public BaseCallCmd<TRequest, TResponse> {
public:
    using BaseCallCmd<TRequest, TResponse>::BaseCallCmd;

protected:
    // While the daemon shuts down the adapter may be gone: nothing is posted, the call goes on.
    void _PostToCore(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) {
        if (auto adapter = this->_adapter.lock()) {
            adapter->SendToCore(std::move(message));
        }
    }
};

// A net-list step or a unit id: a copy of the whole request goes to the core in the `field` of a
// new TMessage. A streaming command keeps its call open for the modules' acknowledgements.
template <typename TRequest, typename TResponse, typename TMessage, TRequest TMessage::*field>
class ForwardRequestCmd : public InternalCallCmd<TRequest, TResponse> {
public:
    using InternalCallCmd<TRequest, TResponse>::InternalCallCmd;

    Result DoProcess(std::shared_ptr<ICallData>, IApiClient*, const TRequest& request, TResponse&) override {
        LOG(DEBUG) << _LogLine();
        auto message = std::make_shared<TMessage>();
        (*message).*field = request;
        this->_PostToCore(std::move(message));
        return {_kFinish, grpc::Status::OK};
    }

protected:
    virtual const char* _LogLine() const = 0;

private:
    static constexpr bool _kFinish = std::is_same_v<TResponse, google::protobuf::Empty>;
};

// A control order without content (reload mDNS, the web clients, the graphics package).
template <typename TMessage>
class ControlCmd : public InternalCallCmd<google::protobuf::Empty, google::protobuf::Empty> {
public:
    using InternalCallCmd::InternalCallCmd;

    Result DoProcess(std::shared_ptr<ICallData>, IApiClient*, const google::protobuf::Empty&,
                     google::protobuf::Empty&) override {
        LOG(INFO) << _LogLine();
        _PostToCore(std::make_shared<TMessage>());
        return {true, grpc::Status::OK};
    }

protected:
    virtual const char* _LogLine() const = 0;
};

}  // namespace qel::core::api::call_cmd
