// GetSettings: the unit and language settings, answered by the core and handed to the sleeping
// call by the settings processor.
#pragma once

#include <memory>

#include "base/gateway/settings_request_message.h"
#include "core/api/grpc/public/call_cmd/public_call_cmd.h"

namespace qel::core::api::call_cmd {

class GetSettings : public PublicCallCmd<protocol::qel::api::v1::ApiKeyComposition, protocol::qel::api::v1::Settings> {
public:
    using PublicCallCmd::PublicCallCmd;

    Result DoProcess(std::shared_ptr<ICallData> callData, IApiClient* client,
                     const protocol::qel::api::v1::ApiKeyComposition& request,
                     protocol::qel::api::v1::Settings&) override {
        auto endPoint = _endPoint.lock();
        if (!endPoint) {
            return _Gone();
        }
        if (!endPoint->GetConfiguration()->IsApiKeyValid(request)) {
            return _Finish(MakeClientKeyInvalidStatus());
        }
        return _AskCore(callData, client, std::make_shared<base::gateway::messages::SettingsRequestMessage>());
    }
};

}  // namespace qel::core::api::call_cmd
