// GetApiKey: a known client key gets its full API key (the key, the API's identifier and the
// current system configuration checksum), which every later call presents.
#pragma once

#include <easylogging++.h>

#include "core/api/grpc/public/call_cmd/public_call_cmd.h"

namespace qel::core::api::call_cmd {

class GetApiKey : public PublicCallCmd<protocol::qel::api::v1::ApiKeyRequest, protocol::qel::api::v1::ApiKeyComposition> {
public:
    using PublicCallCmd::PublicCallCmd;

    Result DoProcess(std::shared_ptr<ICallData>, IApiClient* client, const protocol::qel::api::v1::ApiKeyRequest& request,
                     protocol::qel::api::v1::ApiKeyComposition& response) override {
        auto endPoint = _endPoint.lock();
        if (!endPoint) {
            return _Gone();
        }
        // The key itself is a secret: it is not logged.
        LOG(DEBUG) << "Client " << client->GetPeer() << " requests its API key";
        auto configuration = endPoint->GetConfiguration();
        if (!configuration->IsClientKeyValid(request.clientkey())) {
            return _Finish(MakeClientKeyInvalidStatus());
        }
        client->SetClientKey(request.clientkey());
        endPoint->ProvePeer(client->GetPeer());
        response.set_clientkey(request.clientkey());
        response.set_apiguid(configuration->GetApiGuid());
        response.set_configurationcrc(configuration->GetSystemConfigurationChecksum());
        return _Finish();
    }
};

}  // namespace qel::core::api::call_cmd
