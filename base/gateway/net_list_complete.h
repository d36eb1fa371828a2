/*
 * Holds the generated protobuf message of the same name by value; the full qualification with its
 * leading :: keeps the two classes apart.
 */
#pragma once

#include "ProtocolSupervisor.pb.h"

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// Closing step of a net-list transfer (internal API).
class NetListComplete : public IQelCoreMessage {
public:
    NetListComplete() = default;
    // Copies the whole payload, so the two messages are independent afterwards.
    NetListComplete(const NetListComplete&) = default;
    NetListComplete(NetListComplete&&) = default;
    NetListComplete& operator=(const NetListComplete&) = default;
    NetListComplete& operator=(NetListComplete&&) = default;
    ~NetListComplete() override;

    ::protocol::qel::api::internal::NetListComplete netListComplete;
};

}  // namespace qel::base::gateway::messages
