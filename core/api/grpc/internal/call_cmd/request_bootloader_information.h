// GetBootloaderInformation: asks one module (or every module, address 255) for its bootloader
// information; the stream carries the replies.
#pragma once

#include "base/gateway/request_bootloader_information.h"
#include "core/api/grpc/internal/call_cmd/internal_call_cmd.h"

namespace qel::core::api::call_cmd {

class RequestBootloaderInformation
    : public InternalCallCmd<protocol::qel::api::internal::Request, protocol::qel::api::internal::MessageWrapper> {
public:
    using InternalCallCmd::InternalCallCmd;

    Result DoProcess(std::shared_ptr<ICallData>, IApiClient*, const protocol::qel::api::internal::Request& request,
                     protocol::qel::api::internal::MessageWrapper&) override {
        auto message = std::make_shared<base::gateway::messages::RequestBootloaderInformation>();
        // A bus address is one byte: the low 8 bits of what the caller gave.
        message->address = static_cast<uint8_t>(request.sourceaddress() & 0xFFu);
        _PostToCore(std::move(message));
        return {false, grpc::Status::OK};
    }
};

}  // namespace qel::core::api::call_cmd
