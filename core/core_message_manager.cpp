/*
 * Queues envelopes and sends each through a chain of processors chosen by its message type. Init
 * has to come first: it stores the collaborators, then builds a router and fills it with
 * processors by id and with slips that list the ids to visit for a type. RunFifo drains the
 * incoming queue through that router into the outgoing queue, from which the results are fetched
 * oldest first. Neither queue is locked here, so calls that touch them must not overlap on
 * different threads.
 */
#include "core/core_message_manager.h"

#include <easylogging++.h>

#include "base/gateway/messages.h"
#include "base/json_reader.h"
#include "base/scope_time_logger.h"
#include "base/system_time_provider.h"
#include "core/momentary_pressed_collection.h"
#include "core/processors/alert_cmd_processor.h"
#include "core/processors/alert_update_processor.h"
#include "core/processors/channel_configuration_processor.h"
#include "core/processors/cyclic_resync_processor.h"
#include "core/processors/device_used_processor.h"
#include "core/processors/graphics_reloaded_processor.h"
#include "core/processors/mfd_control_processor.h"
#include "core/processors/mfd_status_cache_processor.h"
#include "core/processors/mfd_status_request_processor.h"
#include "core/processors/mfd_status_update_processor.h"
#include "core/processors/request_processor.h"
#include "core/processors/service_provider_processor.h"
#include "core/processors/settings_request_processor.h"
#include "core/processors/zero_configuration_processor.h"

namespace qel::core {

namespace msg = base::gateway::messages;
using base::gateway::TypeNameOf;

CoreMessageManager::CoreMessageManager(std::string signalInfoFile, std::string notUsedMarkerFile)
    : _signalInfoFile(std::move(signalInfoFile)), _notUsedMarkerFile(std::move(notUsedMarkerFile)) {}

void CoreMessageManager::AddIncomingMessage(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) {
    // A null envelope is dropped here, the only place that fills this queue, so RunFifo never
    // hands the router a null.
    if (message) {
        _incoming.push_back(std::move(message));
    }
}

void CoreMessageManager::Init(const std::shared_ptr<ISettingsReader>& settingsReader,
                              const std::shared_ptr<MfdChannelCollection>& channelCollection,
                              const std::weak_ptr<ICoreCommunicator>& coreCommunicator,
                              const std::shared_ptr<NmeaAlertCollection>& alertCollection,
                              const std::weak_ptr<CoreServiceProvider>& coreServiceProvider,
                              const std::weak_ptr<IZeroConfHandler>& zeroConfHandler) {
    _channelCollection = channelCollection;
    if (_channelCollection) {
        _channelCollection->LoadSignalInfo(base::JsonReader(_signalInfoFile));
    }
    _settingsReader = settingsReader;
    // Kept weakly, as CoreCommunicator keeps its manager, so the two members form no ownership
    // cycle.
    _coreCommunicator = coreCommunicator;
    _zeroConfHandler = zeroConfHandler;
    _alertCollection = alertCollection;
    _coreServiceProvider = coreServiceProvider;

    // The members above must be set by now, because registration passes them to the processors'
    // constructors. A second Init replaces the router with its processors and slips, while
    // envelopes still queued stay and go through the new router.
    _router = std::make_shared<gateway::MessageRouter>();
    _RegisterProcessors();
    _RegisterSlips();
}

void CoreMessageManager::_RegisterProcessors() {
    using namespace processor_id;
    // A processor whose collection is missing is not registered: a slip step without a processor is
    // logged by the router and skipped. The two request answerers (settings, channel configuration)
    // are the exception: they answer with an empty reply, so that a request never goes back
    // unanswered.
    _router->AddPath(kRequest, std::make_shared<processors::RequestProcessor>());
    if (_channelCollection) {
        _router->AddPath(kMfdStatusRequest, std::make_shared<processors::MfdStatusRequestProcessor>(_channelCollection));
        _router->AddPath(kMfdStatusUpdate, std::make_shared<processors::MfdStatusUpdateProcessor>(_channelCollection));
    }
    // The pressed collection is made here and handed to this processor alone, so each registration
    // starts with a new one.
    _router->AddPath(kMfdControl,
                     std::make_shared<processors::MfdControlProcessor>(std::make_shared<MomentaryPressedCollection>()));
    if (_channelCollection) {
        _router->AddPath(kMfdStatusCache, std::make_shared<processors::MfdStatusCacheProcessor>(
                                              _channelCollection, _coreCommunicator, _signalInfoFile));
    }
    _router->AddPath(kGraphicsReloaded, std::make_shared<processors::GraphicsReloadedProcessor>(_coreCommunicator));
    _router->AddPath(kCyclicResync, std::make_shared<processors::CyclicResyncProcessor>(_coreCommunicator));
    _router->AddPath(kSettingsRequest, std::make_shared<processors::SettingsRequestProcessor>(_settingsReader));
    _router->AddPath(kChannelConfiguration,
                     std::make_shared<processors::ChannelConfigurationProcessor>(_channelCollection));
    _router->AddPath(kServiceProvider,
                     std::make_shared<processors::ServiceProviderProcessor>(
                         std::make_shared<base::SystemTimeProvider>(), _coreCommunicator, _coreServiceProvider));
    _router->AddPath(kDeviceUsed,
                     std::make_shared<processors::DeviceUsedProcessor>(_coreServiceProvider, _notUsedMarkerFile));
    // A weak pointer made from a null shared pointer counts as expired, so this covers both a
    // collection never given and one already destroyed. It is tested only at registration: if the
    // collection goes away later, both processors stay registered.
    if (!_alertCollection.expired()) {
        _router->AddPath(kAlertCmd, std::make_shared<processors::AlertCmdProcessor>(_coreCommunicator, _alertCollection));
        _router->AddPath(kAlertUpdate,
                         std::make_shared<processors::AlertUpdateProcessor>(_coreCommunicator, _alertCollection));
    }
    _router->AddPath(kZeroConfiguration, std::make_shared<processors::ZeroConfigurationProcessor>(_zeroConfHandler));
}

void CoreMessageManager::_RegisterSlips() {
    using namespace processor_id;
    // The steps follow the order of this list, not of the ids: 0x40, 0x13, 0x51. Without a channel
    // collection 0x13 has no processor, and the router goes on from 0x40 to 0x51.
    _router->AddSlip(TypeNameOf<msg::TimerEventMessage>(), {kServiceProvider, kMfdStatusCache, kCyclicResync});
    _router->AddSlip(TypeNameOf<msg::MfdStatusUpdateMessage>(), {kMfdStatusUpdate});
    // The slips that start with kRequest put the shared request step ahead of the processor that
    // answers; AlertsRequestMessage below goes straight to its processor.
    _router->AddSlip(TypeNameOf<msg::MfdStatusUpdateRequest>(), {kRequest, kMfdStatusRequest});
    _router->AddSlip(TypeNameOf<msg::MfdControlMessage>(), {kMfdControl});
    // The cache processor is one instance serving this type, the next one and the timer event, so
    // it has to tell them apart itself.
    _router->AddSlip(TypeNameOf<msg::ResetCache>(), {kMfdStatusCache});
    _router->AddSlip(TypeNameOf<msg::SetAllMFDChannelsUnavailable>(), {kMfdStatusCache});
    _router->AddSlip(TypeNameOf<msg::GraphicsReloadedMessage>(), {kGraphicsReloaded});
    _router->AddSlip(TypeNameOf<msg::SettingsRequestMessage>(), {kRequest, kSettingsRequest});
    _router->AddSlip(TypeNameOf<msg::ChannelConfigurationRequest>(), {kRequest, kChannelConfiguration});
    // Both processors are given the same service provider record, and the one that sets its flag
    // comes first.
    _router->AddSlip(TypeNameOf<msg::ServiceProviderMessage>(), {kServiceProvider, kDeviceUsed});
    _router->AddSlip(TypeNameOf<msg::ReloadMdns>(), {kZeroConfiguration});
    // This slip and the next three share one alert processor, the last three another. The slips
    // are added even when Init found no alert collection; their ids then have no processor behind
    // them.
    _router->AddSlip(TypeNameOf<msg::AlertBusUpdateMessage>(), {kAlertUpdate});
    _router->AddSlip(TypeNameOf<msg::AlertBusConfigurationUpdateMessage>(), {kAlertUpdate});
    _router->AddSlip(TypeNameOf<msg::AlertBusTextUpdateMessage>(), {kAlertUpdate});
    _router->AddSlip(TypeNameOf<msg::AlertResetTextsMessage>(), {kAlertUpdate});
    _router->AddSlip(TypeNameOf<msg::AlertsRequestMessage>(), {kAlertCmd});
    _router->AddSlip(TypeNameOf<msg::AlertAcknowledgeMessage>(), {kAlertCmd});
    _router->AddSlip(TypeNameOf<msg::AlertEnableDisableMessage>(), {kAlertCmd});
}

void CoreMessageManager::RunFifo() {
    base::ScopeTimeLogger timer("Core message manager", 1);
    if (!_router) {
        return;  // not initialised: the messages wait
    }
    // Processors may post while the round runs: those messages join the end of the queue and are
    // routed in this round too, after the ones already waiting.
    while (!_incoming.empty()) {
        // With A and B waiting and A's processor posting C, the order is A, B, C and the sizes
        // logged are 2, 2, 1. The loop ends only on an empty queue, so a processor that posts a
        // new message for every one it handles would keep the round from ending.
        LOG(DEBUG) << "Incoming queue size:" << _incoming.size();
        std::shared_ptr<gateway::QelCoreGatewayInternalMessage> next = std::move(_incoming.front());
        // Removed before routing, so an envelope whose routing throws is not tried again in a
        // later round.
        _incoming.pop_front();
        std::shared_ptr<gateway::QelCoreGatewayInternalMessage> routed = _router->Route(std::move(next));
        // A null result leaves nothing to send. As nulls are not queued, a null from
        // GetNextOutgoingMessage can only mean that the queue is empty.
        if (routed) {
            _outgoing.push_back(std::move(routed));
        }
    }
}

std::shared_ptr<gateway::QelCoreGatewayInternalMessage> CoreMessageManager::GetNextOutgoingMessage() {
    // The size still counts the envelope about to be handed out; a caller that loops until null
    // logs a final 0.
    LOG(DEBUG) << "Outgoing queue size:" << _outgoing.size();
    if (_outgoing.empty()) {
        return nullptr;
    }
    std::shared_ptr<gateway::QelCoreGatewayInternalMessage> next = std::move(_outgoing.front());
    _outgoing.pop_front();
    return next;
}

bool CoreMessageManager::HasOutgoingMessages() const {
    return !_outgoing.empty();
}

}  // namespace qel::core
