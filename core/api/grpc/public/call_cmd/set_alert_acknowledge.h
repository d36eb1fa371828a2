// SetAlertAcknowledge: acknowledges one bus alert. Only the client key is checked.
#pragma once

#include <google/protobuf/empty.pb.h>

#include <memory>

#include "base/gateway/alert_acknowledge_message.h"
#include "core/api/grpc/public/call_cmd/public_call_cmd.h"

namespace qel::core::api::call_cmd {

// Turns a request into an AlertAcknowledgeMessage for the core. The end point is locked first and
// the client key looked up in its configuration; a missing end point or an unknown key ends the
// call before a message is built. The reply is empty, so success means only that the message was
// posted, not that the bus has acted on it.
class SetAlertAcknowledge
    : public PublicCallCmd<protocol::qel::api::v1::AlertAcknowledgeRequest, google::protobuf::Empty> {
public:
    using PublicCallCmd::PublicCallCmd;

    Result DoProcess(std::shared_ptr<ICallData>, IApiClient*, const protocol::qel::api::v1::AlertAcknowledgeRequest& request,
                     google::protobuf::Empty&) override {
        auto endPoint = _endPoint.lock();
        if (!endPoint) {
            return _Gone();
        }
        if (endPoint->GetConfiguration()->GetClient(request.apikey().clientkey()) == nullptr) {
            return _Finish(MakeClientKeyInvalidStatus());
        }
        auto acknowledge = std::make_shared<base::gateway::messages::AlertAcknowledgeMessage>();
        acknowledge->alertId = static_cast<uint16_t>(request.alertid());
        _Post(acknowledge);
        return _Finish();
    }
};

}  // namespace qel::core::api::call_cmd
