/*
 * Wraps a generated protobuf message by value so that it can travel as a core message with the
 * base class's request id.
 */
#pragma once

#include "ProtocolSupervisor.pb.h"

#include "base/gateway/iqel_core_message.h"

namespace qel::base::gateway::messages {

// A module's bootloader information, for the internal API's stream.
class BootloaderReply : public IQelCoreMessage {
public:
    BootloaderReply() = default;
    BootloaderReply(const BootloaderReply&) = default;
    // Declaring the destructor suppresses the implicit moves, so they are defaulted by name.
    BootloaderReply(BootloaderReply&&) = default;
    BootloaderReply& operator=(const BootloaderReply&) = default;
    BootloaderReply& operator=(BootloaderReply&&) = default;
    ~BootloaderReply() override;

    ::protocol::qel::api::internal::BootloadingReply bootloadingReply;
};

}  // namespace qel::base::gateway::messages
