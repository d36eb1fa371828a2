// A call record for tests of the code that finds, answers, wakes or ends calls (processors, API
// clients): it records what is done to it instead of talking to gRPC.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <grpcpp/support/status.h>

#include "core/api/call_failure_status.h"
#include "core/api/i_call_data.h"

namespace qel::test {

class FakeCallData : public core::api::ICallData {
public:
    explicit FakeCallData(std::string id = "", bool isStream = true, std::string peerName = "peer")
        : stream(isStream), peer(std::move(peerName)) {
        _id = std::move(id);
    }

    void Proceed(bool, bool) override {}
    void WakeUp() override { ++wakeUps; }
    void SetResponse(const google::protobuf::Any& message) override { responses.push_back(message); }
    void Cancel() override { FinishWithStatus(core::api::MakeConfigurationReloadedStatus()); }
    std::string GetPeer() override { return peer; }
    void FinishWithStatus(const grpc::Status& status) override { finishes.push_back(status); }
    core::api::CallDataTag* GetCreateTag() override { return nullptr; }
    uint64_t GetTagId() override { return 0; }
    core::api::CallDataStatus GetStatus() override { return core::api::CallDataStatus::PROCESS; }
    bool IsStream() override { return stream; }

    bool stream;
    std::string peer;
    int wakeUps = 0;
    std::vector<google::protobuf::Any> responses;
    std::vector<grpc::Status> finishes;
};

}  // namespace qel::test
