/*
 * Gives a generated protobuf message the base class's type name and request id by holding it as a
 * member.
 */
#pragma once

#include "ProtocolSupervisor.pb.h"

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// Opening step of a net-list transfer (internal API).
class NetListSetup : public IQelCoreMessage {
public:
    // The payload starts with every protobuf field at its default.
    NetListSetup() = default;
    NetListSetup(const NetListSetup&) = default;
    NetListSetup(NetListSetup&&) = default;
    NetListSetup& operator=(const NetListSetup&) = default;
    NetListSetup& operator=(NetListSetup&&) = default;
    ~NetListSetup() override;

    ::protocol::qel::api::internal::NetListSetup netListSetup;
};

}  // namespace qel::base::gateway::messages
