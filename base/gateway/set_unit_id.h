#pragma once

#include "ProtocolSupervisor.pb.h"

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// Sets a module's unit id (internal API).
class SetUnitId : public IQelCoreMessage {
public:
    SetUnitId() = default;
    SetUnitId(const SetUnitId&) = default;
    SetUnitId(SetUnitId&&) = default;
    SetUnitId& operator=(const SetUnitId&) = default;
    SetUnitId& operator=(SetUnitId&&) = default;
    ~SetUnitId() override;

    ::protocol::qel::api::internal::Unit unit;
};

}  // namespace qel::base::gateway::messages
