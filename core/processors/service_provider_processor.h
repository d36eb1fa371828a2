// Follows the bus's service provider (the switching system's display bridge) through its
// announcements, which also serve as its heartbeat:
// - keeps the core's flag that says whether the provider is present;
// - when no announcement has come for 10 s, declares it gone once: marks every channel
//   unavailable and tells the clients (a ServiceProviderMessage with the flag cleared); the 10 s
//   are of the time the daemon ran (see RunningClock), so that announcements left unread while
//   the daemon stood still are not taken for the provider's silence;
// - when it comes back after that, asks the bus for a re-sync;
// - when it announces a new configuration checksum (the first announcement included), resets the
//   channel cache, asks the bus for a re-sync and for every alert, and has the alert texts asked
//   for again.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/gateway/service_provider_message.h"
#include "base/isystem_time.h"
#include "base/running_clock.h"
#include "core/core_service_provider.h"
#include "core/gateway/iqel_core_processor.h"
#include "core/icore_communicator.h"

namespace qel::core::processors {

class ServiceProviderProcessor : public gateway::IQelCoreProcessor {
public:
    static constexpr std::chrono::seconds kHeartBeatTimeout{10};
    static constexpr std::chrono::seconds kCheckPeriod{1};  // the core's one-second tick

    ServiceProviderProcessor(std::shared_ptr<base::ISystemTime> clock,
                             std::weak_ptr<ICoreCommunicator> coreCommunicator,
                             std::weak_ptr<CoreServiceProvider> coreServiceProvider);

    std::string GetName() const override;
    // A one-second timer tick checks the heartbeat; an announcement is handled; anything else,
    // and the carried message itself, are left as they came.
    void Execute(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) override;

private:
    void _CheckLastHeartBeat();
    void _HandleServiceProviderMessage(const std::shared_ptr<base::gateway::messages::ServiceProviderMessage>& message);
    void _Send(std::shared_ptr<base::gateway::messages::IQelCoreMessage> message);

    bool _firstTime = true;  // no announcement handled yet
    base::RunningClock _clock;  // observed by the one-second check
    std::chrono::steady_clock::time_point _lastHeartBeat{};
    std::weak_ptr<ICoreCommunicator> _coreCommunicator;
    base::gateway::messages::ServiceProviderMessage _lastMessage;  // the last announcement stored
    std::weak_ptr<CoreServiceProvider> _coreServiceProvider;
};

}  // namespace qel::core::processors
