// The calls of the main daemon's internal API that the administration tasks make. Each waits for
// its answer for a short, bounded time and only logs a failure; nothing is reported back.
#pragma once

#include "ProtocolSupervisor.pb.h"

namespace qel::supervisor {

class IQelInternalApiClient {
public:
    virtual ~IQelInternalApiClient() = default;

    // Reload the graphics package, re-publish its mDNS services, tell the web clients to reload.
    virtual void ReloadGraphics() = 0;
    virtual void ReloadMdns() = 0;
    virtual void ReloadClients() = 0;
    // Switch the main daemon's debug output.
    virtual void SetLogLevel(protocol::qel::api::internal::LogLevelType level) = 0;
};

}  // namespace qel::supervisor
