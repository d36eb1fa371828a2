// qel's internal API as the supervisor's tests need it: a real gRPC server on a loopback port whose
// calls record their requests and answer as the test scripts them. A stream sends the wrappers its
// script gives for the request and then ends, or, when held, stays open until the client cancels
// it (as qel's streams do), bounded so that a test cannot hang.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ProtocolSupervisor.grpc.pb.h"
#include "ProtocolSupervisor.pb.h"
#include "support/time_scale.h"

namespace qel::test {

class FakeQelInternalApi final : public ::protocol::qel::api::internal::QelInternalApi::Service {
public:
    using MessageWrapper = ::protocol::qel::api::internal::MessageWrapper;
    using Answer = std::function<std::vector<MessageWrapper>(const google::protobuf::Message& request)>;

    struct Script {
        Answer answer;
        bool hold = false;
    };

    static constexpr std::chrono::seconds kHoldLimit{20};

    FakeQelInternalApi() {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &_port);
        builder.RegisterService(this);
        _server = builder.BuildAndStart();
    }
    ~FakeQelInternalApi() override { _server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2)); }

    int Port() const { return _port; }
    std::shared_ptr<grpc::Channel> Channel() const {
        return grpc::CreateChannel("127.0.0.1:" + std::to_string(_port), grpc::InsecureChannelCredentials());
    }

    void SetScript(const std::string& method, Answer answer, bool hold = false) {
        std::lock_guard<std::mutex> lock(_mutex);
        _scripts[method] = Script{std::move(answer), hold};
    }
    // A stream that sends the same wrappers whatever its request.
    void SetReplies(const std::string& method, std::vector<MessageWrapper> wrappers, bool hold = false) {
        SetScript(method, [wrappers](const google::protobuf::Message&) { return wrappers; }, hold);
    }

    // The method names of the calls received, in order.
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<std::string> names;
        for (const auto& call : _calls) {
            names.push_back(call.first);
        }
        return names;
    }
    // The requests of one method, in order.
    template <typename TRequest>
    std::vector<TRequest> Requests(const std::string& method) const {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<TRequest> requests;
        for (const auto& call : _calls) {
            if (call.first == method) {
                requests.push_back(static_cast<const TRequest&>(*call.second));
            }
        }
        return requests;
    }

    template <typename TMessage>
    static MessageWrapper Wrap(const TMessage& message) {
        MessageWrapper wrapper;
        wrapper.mutable_message()->PackFrom(message);
        return wrapper;
    }
    static MessageWrapper Ack(uint32_t packageNumberId, uint32_t code) {
        ::protocol::qel::api::internal::NetListAcknowledgment ack;
        ack.set_packagenumberid(packageNumberId);
        ack.set_acknowledgementcode(code);
        return Wrap(ack);
    }
    static MessageWrapper Reply(uint32_t sourceAddress, uint32_t arvSa, bool masterCapable) {
        ::protocol::qel::api::internal::BootloadingReply reply;
        reply.set_sourceaddress(sourceAddress);
        reply.set_arvsa(arvSa);
        reply.set_mastercapable(masterCapable);
        return Wrap(reply);
    }

    using Writer = grpc::ServerWriter<MessageWrapper>;
    grpc::Status SetNetListSetup(grpc::ServerContext* context, const ::protocol::qel::api::internal::NetListSetup* request,
                                 Writer* writer) override {
        return _Stream("SetNetListSetup", context, *request, writer);
    }
    grpc::Status SetNetListPropertiesData(grpc::ServerContext* context,
                                          const ::protocol::qel::api::internal::NetListPropertiesData* request,
                                          Writer* writer) override {
        return _Stream("SetNetListPropertiesData", context, *request, writer);
    }
    grpc::Status SetNetListSignalData(grpc::ServerContext* context,
                                      const ::protocol::qel::api::internal::NetListSignalData* request,
                                      Writer* writer) override {
        return _Stream("SetNetListSignalData", context, *request, writer);
    }
    grpc::Status SetNetListComplete(grpc::ServerContext* context,
                                    const ::protocol::qel::api::internal::NetListComplete* request,
                                    Writer* writer) override {
        return _Stream("SetNetListComplete", context, *request, writer);
    }
    grpc::Status GetBootloaderInformation(grpc::ServerContext* context,
                                          const ::protocol::qel::api::internal::Request* request,
                                          Writer* writer) override {
        return _Stream("GetBootloaderInformation", context, *request, writer);
    }
    grpc::Status SetUnitId(grpc::ServerContext*, const ::protocol::qel::api::internal::Unit* request,
                           google::protobuf::Empty*) override {
        _Record("SetUnitId", *request);
        return grpc::Status::OK;
    }

private:
    template <typename TRequest>
    void _Record(const std::string& method, const TRequest& request) {
        std::lock_guard<std::mutex> lock(_mutex);
        _calls.emplace_back(method, std::make_shared<TRequest>(request));
    }

    template <typename TRequest>
    grpc::Status _Stream(const std::string& method, grpc::ServerContext* context, const TRequest& request,
                         Writer* writer) {
        _Record(method, request);
        Script script;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            const auto found = _scripts.find(method);
            if (found != _scripts.end()) {
                script = found->second;
            }
        }
        if (script.answer) {
            for (const MessageWrapper& wrapper : script.answer(request)) {
                writer->Write(wrapper);
            }
        }
        if (script.hold) {
            const auto limit = std::chrono::steady_clock::now() + Scaled(kHoldLimit);
            while (!context->IsCancelled() && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return grpc::Status::OK;
    }

    mutable std::mutex _mutex;
    std::map<std::string, Script> _scripts;
    std::vector<std::pair<std::string, std::shared_ptr<google::protobuf::Message>>> _calls;
    int _port = 0;
    std::unique_ptr<grpc::Server> _server;
};

}  // namespace qel::test
