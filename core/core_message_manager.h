// The core message manager: queues the envelopes posted to the core and routes them, each round,
// through the core processors named by their routing slips.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "core/gateway/router/message_router.h"
#include "core/icore_message_manager.h"
#include "core/mfd_channel_collection.h"
#include "core/processors/device_used_processor.h"

namespace qel::core {

// Ids of the core processors; the high hex digit groups them by subject.
namespace processor_id {
inline constexpr uint16_t kRequest = 0x01;
inline constexpr uint16_t kMfdStatusRequest = 0x10;
inline constexpr uint16_t kMfdStatusUpdate = 0x11;
inline constexpr uint16_t kMfdControl = 0x12;
inline constexpr uint16_t kMfdStatusCache = 0x13;
inline constexpr uint16_t kSettingsRequest = 0x20;
inline constexpr uint16_t kChannelConfiguration = 0x30;
inline constexpr uint16_t kServiceProvider = 0x40;
inline constexpr uint16_t kDeviceUsed = 0x41;
inline constexpr uint16_t kCyclicResync = 0x51;
inline constexpr uint16_t kGraphicsReloaded = 0x60;
inline constexpr uint16_t kZeroConfiguration = 0x70;
inline constexpr uint16_t kAlertCmd = 0x80;
inline constexpr uint16_t kAlertUpdate = 0x81;
}  // namespace processor_id

class CoreMessageManager : public ICoreMessageManager, public std::enable_shared_from_this<CoreMessageManager> {
public:
    // signalInfoFile: the channel descriptions the channel collection loads at Init;
    // notUsedMarkerFile: the graphics package's first-use marker (device-used processor).
    explicit CoreMessageManager(std::string signalInfoFile = kSignalInfoFile,
                                std::string notUsedMarkerFile = processors::kNotUsedMarkerFile);

    void AddIncomingMessage(std::shared_ptr<gateway::QelCoreGatewayInternalMessage> message) override;
    void Init(const std::shared_ptr<ISettingsReader>& settingsReader,
              const std::shared_ptr<MfdChannelCollection>& channelCollection,
              const std::weak_ptr<ICoreCommunicator>& coreCommunicator,
              const std::shared_ptr<NmeaAlertCollection>& alertCollection,
              const std::weak_ptr<CoreServiceProvider>& coreServiceProvider,
              const std::weak_ptr<IZeroConfHandler>& zeroConfHandler) override;
    void RunFifo() override;
    std::shared_ptr<gateway::QelCoreGatewayInternalMessage> GetNextOutgoingMessage() override;
    bool HasOutgoingMessages() const override;

    // The router made by Init (null before): its processors and slips.
    const std::shared_ptr<gateway::MessageRouter>& GetRouter() const { return _router; }

protected:
    // Registers the core processors in the router made by Init; a test may put its own in their place.
    virtual void _RegisterProcessors();

private:
    void _RegisterSlips();

    std::string _signalInfoFile;
    std::string _notUsedMarkerFile;

    std::shared_ptr<gateway::MessageRouter> _router;
    std::weak_ptr<ICoreCommunicator> _coreCommunicator;
    std::shared_ptr<MfdChannelCollection> _channelCollection;
    std::shared_ptr<ISettingsReader> _settingsReader;
    std::weak_ptr<IZeroConfHandler> _zeroConfHandler;
    std::deque<std::shared_ptr<gateway::QelCoreGatewayInternalMessage>> _incoming;
    std::deque<std::shared_ptr<gateway::QelCoreGatewayInternalMessage>> _outgoing;
    std::weak_ptr<NmeaAlertCollection> _alertCollection;
    std::weak_ptr<CoreServiceProvider> _coreServiceProvider;
};

}  // namespace qel::core
