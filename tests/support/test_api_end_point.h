// A gRPC end point for unit tests of the call framework and of the public API's commands: it serves
// the public ChannelApi service on a loopback port chosen by the system, with the framework's
// polling thread and hand-over, and lets the test create the first call records it wants.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "core/api/api_configuration.h"
#include "core/api/i_api_endpoint.h"
#include "qel-api.grpc.pb.h"

namespace qel::test {

class TestApiEndPoint : public core::api::IApiEndPoint {
public:
    using Service = protocol::qel::api::v1::ChannelApi::AsyncService;

    explicit TestApiEndPoint(std::shared_ptr<base::uv::Loop> loop)
        : IApiEndPoint(std::move(loop)), _service(std::make_shared<Service>()) {}

    ~TestApiEndPoint() override {
        if (_running) {
            Stop();
        }
    }

    // Called by Start once the server runs, before the polling thread exists: create the first
    // record of every method under test and hand each to AddCallData.
    std::function<void(TestApiEndPoint&)> createRecords;

    void CreateConfiguration(std::shared_ptr<core::gateway::IQelCoreApiAdapter> adapter,
                             std::weak_ptr<core::IZeroConfHandler> zeroConf,
                             std::shared_ptr<base::IJsonReader> reader) override {
        _adapter = std::move(adapter);
        _zeroConf = std::move(zeroConf);
        _configuration = std::make_shared<core::api::ApiConfiguration>(std::move(reader));
    }

    // Port 0 lets the system choose; GetPort gives the bound one.
    void Start(uint16_t port) override {
        grpc::ServerBuilder builder;
        int boundPort = 0;
        builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &boundPort);
        builder.RegisterService(_service.get());
        _completionQueue = builder.AddCompletionQueue();
        _server = builder.BuildAndStart();
        _running = true;
        _port = static_cast<uint16_t>(boundPort);
        if (createRecords) {
            createRecords(*this);
        }
        _StartPolling();
    }

    void Stop() override { _StopServing(false, true); }

    void Send(const google::protobuf::Any& message) override {
        for (auto& entry : _apiClients) {
            entry.second->QueueMessage(message);
        }
    }

    std::shared_ptr<core::api::IApiConfiguration> GetConfiguration() override { return _configuration; }

    void AddAutoRelease(const std::string&, unsigned int) override {}

    void CancelAll() { _CancelAllCallData(); }

    // Completion events the polling thread has queued for the loop and the loop has not taken yet.
    size_t QueuedEventCount() {
        std::lock_guard<std::mutex> lock(_callDataQueueMutex);
        return _callDataQueue.size();
    }

    std::shared_ptr<Service> GetService() const { return _service; }
    grpc::ServerCompletionQueue* GetCompletionQueue() const { return _completionQueue.get(); }
    std::shared_ptr<core::gateway::IQelCoreApiAdapter> GetAdapter() const { return _adapter; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(_port); }

private:
    std::shared_ptr<Service> _service;
};

}  // namespace qel::test
