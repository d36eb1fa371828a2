// Channel status for the public API: status changes go to the streams subscribed to their channel; the core's answer to a status request goes to the call that asked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "base/gateway/adapter/iqel_core_adapter_processor.h"
#include "base/gateway/mfd_status_update_message.h"
#include "base/gateway/mfd_status_update_reply.h"
#include "qel-api.pb.h"

namespace qel::core::api {
class IApiEndPoint;
}  // namespace qel::core::api

namespace qel::core::api::gateway {

class MfdStatusUpdateProcessor : public ::qel::core::gateway::IQelCoreAdapterProcessor {
public:
    explicit MfdStatusUpdateProcessor(std::weak_ptr<IApiEndPoint> endPoint);

    std::string GetName() const override;
    void Execute(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message) override;

    void ProcessStatusUpdate(std::shared_ptr<base::gateway::messages::MfdStatusUpdateMessage> message);
    void ProcessStatusUpdateReply(std::shared_ptr<base::gateway::messages::MfdStatusUpdateReply> reply);

    // The public status message of one channel's status (null for an unknown channel type).
    // `fromStream` tells a bus status change from an answer to a request, which differ in where a
    // momentary channel's unavailable bit is read.
    static std::unique_ptr<google::protobuf::Message> Convert(const base::gateway::messages::MfdStatusUpdate& update,
                                                              bool fromStream);
    // The channel flags of one status byte.
    static protocol::qel::api::v1::Status StatusOf(uint8_t statusByte);

private:
    std::weak_ptr<IApiEndPoint> _endPoint;
};

}  // namespace qel::core::api::gateway
