#pragma once

#include "ProtocolSupervisor.pb.h"

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// A module's acknowledgement of a net-list step, for the internal API's stream.
class NetListAck : public IQelCoreMessage {
public:
    NetListAck() = default;
    NetListAck(const NetListAck&) = default;
    NetListAck(NetListAck&&) = default;
    NetListAck& operator=(const NetListAck&) = default;
    NetListAck& operator=(NetListAck&&) = default;
    ~NetListAck() override;

    ::protocol::qel::api::internal::NetListAcknowledgment netListAcknowledgment;
};

}  // namespace qel::base::gateway::messages
