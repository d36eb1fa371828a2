#include "core/api/grpc/internal/gateway/processors/generic_stream_processor.h"

#include <easylogging++.h>
#include <google/protobuf/any.pb.h>

#include "base/gateway/bootloader_reply.h"
#include "base/gateway/net_list_ack.h"
#include "core/api/i_api_endpoint.h"
#include "ProtocolSupervisor.pb.h"

namespace qel::core::api::gateway {

namespace msg = base::gateway::messages;
namespace internal = protocol::qel::api::internal;

GenericStreamProcessor::GenericStreamProcessor(std::weak_ptr<IApiEndPoint> endPoint)
    : _endPoint(std::move(endPoint)) {}

std::string GenericStreamProcessor::GetName() const {
    return "QEL Internal generic stream processor";
}

void GenericStreamProcessor::Execute(std::shared_ptr<msg::IQelCoreMessage> message) {
    internal::MessageWrapper wrapper;
    if (const auto reply = std::dynamic_pointer_cast<msg::BootloaderReply>(message)) {
        wrapper.set_messagetype(internal::BOOTLOADER);
        wrapper.mutable_message()->PackFrom(reply->bootloadingReply);
        LOG(INFO) << "QEL Internal sending bootloader information";
    } else if (const auto ack = std::dynamic_pointer_cast<msg::NetListAck>(message)) {
        LOG(DEBUG) << "QEL Internal sending netListAck";
        wrapper.set_messagetype(internal::NET_LIST_ACKNOWLEDGMENT);
        wrapper.mutable_message()->PackFrom(ack->netListAcknowledgment);
    } else {
        // Only through a wrong registration; an empty wrapper would mean nothing to the supervisor.
        LOG(INFO) << "Message is not supported";
        return;
    }
    if (const auto endPoint = _endPoint.lock()) {
        LOG(DEBUG) << "Send bootloader bootloaderReply here";
        google::protobuf::Any packed;
        packed.PackFrom(wrapper);
        endPoint->Send(packed);
    }
}

}  // namespace qel::core::api::gateway
