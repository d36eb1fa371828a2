#pragma once

#include <string>

namespace qel::base::gateway::messages {

// Root of every message that the gateway adapters and the core exchange. A message names
// itself by the mangled name of its dynamic type; the core's routing and dispatch tables are
// keyed by that name's pointer (see base/gateway/type_name.h). Concrete messages derive
// directly from this class and add public data only.
class IQelCoreMessage {
public:
    // The mangled name of the object's dynamic type, one pointer per class for the whole program.
    virtual const char* GetTypeName() const;
    // The same name as a string, for logs.
    virtual std::string GetTypeNameString() const;

    virtual ~IQelCoreMessage() = 0;

    // Identifies the party waiting for the answer to this message; opaque to the core.
    std::string requestId;

protected:
    IQelCoreMessage() = default;
    IQelCoreMessage(const IQelCoreMessage&) = default;
    IQelCoreMessage(IQelCoreMessage&&) = default;
    IQelCoreMessage& operator=(const IQelCoreMessage&) = default;
    IQelCoreMessage& operator=(IQelCoreMessage&&) = default;
};

}  // namespace qel::base::gateway::messages
