/*
 * Puts a generated protobuf packet into a core message, held by value beside the inherited request
 * id.
 */
#pragma once

#include "ProtocolSupervisor.pb.h"

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// One signal packet of a net-list transfer (internal API).
class NetListSignalData : public IQelCoreMessage {
public:
    NetListSignalData() = default;
    NetListSignalData(const NetListSignalData&) = default;
    NetListSignalData(NetListSignalData&&) = default;
    NetListSignalData& operator=(const NetListSignalData&) = default;
    NetListSignalData& operator=(NetListSignalData&&) = default;
    // Virtual through the base, so deleting by an IQelCoreMessage pointer also destroys the
    // payload.
    ~NetListSignalData() override;

    ::protocol::qel::api::internal::NetListSignalData netListSignalData;
};

}  // namespace qel::base::gateway::messages
