// The server of the public channel API: it listens on port 50051 of every interface, announces
// itself by mDNS, keeps one waiting call record per method, fans stream messages out to the API
// clients, releases momentary presses after their holder stops repeating them, and resets every
// call and the API configuration when the graphics package or the bus master's configuration changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/stranger_budget.h"
#include "base/uv/loop.h"
#include "base/uv/timer.h"
#include "core/api/i_api_endpoint.h"
#include "qel-api.grpc.pb.h"

namespace qel::core::api {

// The generated asynchronous service: every method of ChannelApi is served through call records.
class ApiService : public protocol::qel::api::v1::ChannelApi::AsyncService {};

class ApiEndPoint : public IApiEndPoint {
public:
    static constexpr uint16_t kPort = 50051;
    static constexpr const char* kDefaultHost = "0.0.0.0";
    static constexpr const char* kApiSettingsFile = "/var/lib/qel/graphics/configuration/api-settings.json";
    // The mDNS announcement of the API.
    static constexpr const char* kZeroConfName = "Arvelo QEL API";
    static constexpr const char* kZeroConfType = "_arvelo-api._tcp";
    static constexpr const char* kZeroConfTxt = "version=0.0.1";
    // A momentary press is released once its last repetition is at least this old.
    static constexpr std::chrono::milliseconds kMomentaryHold{200};
    static constexpr std::chrono::milliseconds kMomentaryCheck{20};
    // Records registered for a method's next calls once it has had its first call, and the extra
    // records all methods may hold together while their calls pile up in the waiting line.
    static constexpr size_t kRecordsPerMethod = 16;
    static constexpr size_t kExtraRecords = 112;
    // The gate's bounds on connections (ApiGate): in all, and from one address (h2load's 100
    // connections and an app's fit under it).
    static constexpr size_t kMaxConnections = 128;
    static constexpr size_t kMaxConnectionsPerAddress = 112;

    // `host` is the address the server listens on: every interface in the daemon, loopback in tests.
    explicit ApiEndPoint(std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::GetDefault(),
                         std::string host = kDefaultHost);
    ~ApiEndPoint() override;

    void CreateConfiguration(std::shared_ptr<::qel::core::gateway::IQelCoreApiAdapter> adapter,
                             std::weak_ptr<IZeroConfHandler> zeroConf,
                             std::shared_ptr<base::IJsonReader> reader) override;
    // Announces the API and starts serving; port 0 lets the system choose (GetPort gives the bound one).
    void Start(uint16_t port) override;
    void Stop() override;
    void Send(const google::protobuf::Any& message) override;
    std::shared_ptr<IApiConfiguration> GetConfiguration() override;
    // Presses the channel under `pressId` unless that press is still held, and (re)arms its release.
    void AddAutoRelease(const std::string& pressId, unsigned int channelIdentifier) override;
    // Ends every waiting call and open stream, reloads the API configuration and asks the core for
    // the channel configuration again. The clients and their subscriptions stay.
    void ResetCallDataAndConfiguration();
    // What strangers may make the daemon do, shared with its other ports: every connection the gate
    // accepts takes a unit of it with its peer's address, and an app that has proven itself proves
    // its address in it. Set before Start; without one the gate has only its own bounds.
    void SetStrangerBudget(std::shared_ptr<base::StrangerBudget> budget) { _strangerBudget = std::move(budget); }

    size_t AutoReleaseCount() const { return _autoRelease.size(); }

private:
    struct AutoRelease {
        std::string pressId;
        std::chrono::steady_clock::time_point pressed;
    };

    void _Start();
    // Creates the first record of every method.
    void _CreateCallData();
    template <typename TCommand, typename TRequest, typename TResponse, typename TRequestMethod>
    void _AddUnary(TRequestMethod method);
    void _ReloadConfiguration();
    void _MomentaryReleaseCheckEvent();

    std::string _host;
    std::shared_ptr<base::StrangerBudget> _strangerBudget;
    std::shared_ptr<ApiService> _service;
    std::shared_ptr<CallDataConfiguration> _checkedGates;
    std::shared_ptr<CallDataConfiguration> _uncheckedGates;
    std::shared_ptr<base::uv::Timer> _momentaryTimer;
    std::vector<std::unique_ptr<AutoRelease>> _autoRelease;
};

}  // namespace qel::core::api
