// The internal gRPC end point: serves QelInternalApi to the supervisor on the loopback interface
// only. Its calls pass no checksum or deadline gate, its clients are InternalApiClient records (100
// requests a second, no keep-alive), it publishes nothing by mDNS and it is never reset while the
// daemon runs. The bus's answers reach it through Send and go to every client's stream.
#pragma once

#include <memory>
#include <string>

#include "core/api/i_api_endpoint.h"

namespace qel::core::api {

class InternalApiService;

class InternalApiEndPoint : public IApiEndPoint {
public:
    // The gate's bound on connections (ApiGate); all come from this host, so no address has a
    // ceiling of its own.
    static constexpr size_t kMaxConnections = 64;

    explicit InternalApiEndPoint(std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::GetDefault());
    ~InternalApiEndPoint() override;

    // Keeps the adapter and the zero-conf handler and makes a new, empty API configuration over the
    // reader; the internal API never loads it.
    void CreateConfiguration(std::shared_ptr<::qel::core::gateway::IQelCoreApiAdapter> adapter,
                             std::weak_ptr<IZeroConfHandler> zeroConf,
                             std::shared_ptr<base::IJsonReader> reader) override;
    // Serves on "localhost:<port>"; port 0 lets the system choose (GetPort gives the bound one).
    void Start(uint16_t port) override;
    void Stop() override;
    // Queues the packed MessageWrapper on every client.
    void Send(const google::protobuf::Any& message) override;
    std::weak_ptr<IApiClient> GetApiClient(const std::string& peer) override;
    std::shared_ptr<IApiConfiguration> GetConfiguration() override;
    void AddAutoRelease(const std::string& pressId, unsigned int channelIdentifier) override;

private:
    void _Start();
    // Makes the first record of one method, bound to the service's request function of the method.
    template <typename TRecord, typename TMethod, typename... TExtra>
    void _AddFirstRecord(TMethod requestMethod, TExtra... extra);

    std::shared_ptr<InternalApiService> _service;
    std::shared_ptr<CallDataConfiguration> _callDataConfiguration;
    bool _stopped = false;
};

}  // namespace qel::core::api
