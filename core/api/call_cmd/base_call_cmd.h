// The base of the remote calls' commands: the work of one method, run once per call on the loop
// thread after the call has passed the framework's gates.
#pragma once

#include <memory>
#include <utility>

#include <grpcpp/support/status.h>

namespace qel::core::gateway {
class IQelCoreApiAdapter;
}  // namespace qel::core::gateway

namespace qel::core::api {
class IApiEndPoint;
class IApiClient;
class ICallData;
}  // namespace qel::core::api

namespace qel::core::api::call_cmd {

// What a command tells its call record: finish the call now with `status`, or keep it open
// (a unary call then sleeps until its reply is set and it is woken; a stream writes its reply).
struct Result {
    bool finish;
    grpc::Status status;
};

template <typename TRequest, typename TResponse>
class BaseCallCmd {
public:
    BaseCallCmd(std::weak_ptr<IApiEndPoint> endPoint, std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> adapter)
        : _endPoint(std::move(endPoint)), _adapter(std::move(adapter)) {}
    virtual ~BaseCallCmd() = default;

    // `client` is never null. The command may fill `response`.
    virtual Result DoProcess(std::shared_ptr<ICallData> callData, IApiClient* client, const TRequest& request,
                             TResponse& response) = 0;

protected:
    std::weak_ptr<IApiEndPoint> _endPoint;
    std::weak_ptr<::qel::core::gateway::IQelCoreApiAdapter> _adapter;
};

}  // namespace qel::core::api::call_cmd
