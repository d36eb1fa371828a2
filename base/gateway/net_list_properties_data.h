/*
 * Carries a generated protobuf packet by value, so the message owns its payload and can outlive
 * the code that filled it.
 */
#pragma once

#include "ProtocolSupervisor.pb.h"

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// One properties packet of a net-list transfer (internal API).
class NetListPropertiesData : public IQelCoreMessage {
public:
    NetListPropertiesData() = default;
    NetListPropertiesData(const NetListPropertiesData&) = default;
    // After a move the source's payload is valid but unspecified, so assign it again before
    // reading it.
    NetListPropertiesData(NetListPropertiesData&&) = default;
    NetListPropertiesData& operator=(const NetListPropertiesData&) = default;
    NetListPropertiesData& operator=(NetListPropertiesData&&) = default;
    ~NetListPropertiesData() override;

    ::protocol::qel::api::internal::NetListPropertiesData netListPropertiesData;
};

}  // namespace qel::base::gateway::messages
