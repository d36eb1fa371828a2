// A call record for unit tests of client records and processors: it only records what is asked of it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <grpcpp/support/status.h>

#include "core/api/i_call_data.h"

namespace qel::test {

class FakeCallData : public core::api::ICallData {
public:
    explicit FakeCallData(std::string id = "") { _id = std::move(id); }

    void Proceed(bool, bool) override {}
    void WakeUp() override { ++wakeUps; }
    void SetResponse(const google::protobuf::Any& message) override { responses.push_back(message); }
    void Cancel() override {}
    std::string GetPeer() override { return "peer"; }
    void FinishWithStatus(const grpc::Status& status) override { finishes.push_back(status); }
    core::api::CallDataTag* GetCreateTag() override { return nullptr; }
    uint64_t GetTagId() override { return 0; }
    core::api::CallDataStatus GetStatus() override { return core::api::CallDataStatus::PROCESS; }
    bool IsStream() override { return stream; }

    bool stream = true;
    int wakeUps = 0;
    std::vector<grpc::Status> finishes;
    std::vector<google::protobuf::Any> responses;
};

}  // namespace qel::test
