// SetKeepAlive: the client acknowledges the keep-alives of its notification stream.
#pragma once

#include <google/protobuf/empty.pb.h>

#include "core/api/grpc/public/call_cmd/public_call_cmd.h"

namespace qel::core::api::call_cmd {

// Records on the calling client that it is still answering. It posts nothing to the core; the end
// point is needed only for its configuration, which checks the API key.
class SetKeepAlive : public PublicCallCmd<protocol::qel::api::v1::KeepAliveRequest, google::protobuf::Empty> {
public:
    using PublicCallCmd::PublicCallCmd;

    Result DoProcess(std::shared_ptr<ICallData>, IApiClient* client, const protocol::qel::api::v1::KeepAliveRequest& request,
                     google::protobuf::Empty&) override {
        auto endPoint = _endPoint.lock();
        if (!endPoint) {
            return _Gone();
        }
        if (!endPoint->GetConfiguration()->IsApiKeyValid(request.apikey())) {
            return _Finish(MakeClientKeyInvalidStatus());
        }
        // Comes after the key check, so a call with an invalid key does not renew the client's
        // acknowledgement time.
        client->SetLastAckTime();
        return _Finish();
    }
};

}  // namespace qel::core::api::call_cmd
