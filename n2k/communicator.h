// The daemon's bus interface: the NMEA 2000 link on SocketCAN.
//
// It owns the CAN interface handler, the message handler, the bus membership (address claim), the
// paced queue and the link's own command registry, and drives them from the default loop:
// - a bus-supervision timer (every 50 ms, first after 500 ms) starts the CAN handler when the
//   interface is present and stops it when the interface has gone;
// - a receive idle hands every frame read so far to the message handler, once per loop iteration;
// - a message-pump idle dispatches every message assembled so far (first to the link's commands,
//   then to the core's) and turns one outgoing message into frames per loop iteration;
// - a periodic timer (every 20 ms, first after 1 s) runs the message handler's clean-up and the
//   bus membership's checks while the CAN link runs.
// Both idles stop as soon as their queues are empty, so a quiet bus costs nothing.
#pragma once

#include "base/isystem_time.h"
#include "core/icommunicator.h"
#include "n2k/can_handler.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qel::base::uv {
class Idle;
class Timer;
}  // namespace qel::base::uv

namespace qel::n2k {

class IsoTransportProtocol;
class NmeaBusMembership;
class NmeaMessageHandler;

class Communicator : public core::ICommunicator, public std::enable_shared_from_this<Communicator> {
public:
    static constexpr const char* kDefaultInterface = "can0";
    static constexpr uint32_t kBitrate = 250000;
    static constexpr uint32_t kSamplePoint = 875;  // 87.5 %
    static constexpr std::chrono::milliseconds kSupervisionFirst{500};
    static constexpr std::chrono::milliseconds kSupervisionRepeat{50};
    static constexpr std::chrono::milliseconds kPeriodicFirst{1000};
    static constexpr std::chrono::milliseconds kPeriodicRepeat{20};
    static constexpr uint32_t kPacedGroup0IntervalMs = 250;

    // The CAN handler of each Init is made with these options (real controller, 5 s start delay,
    // real socket unless a test says otherwise). The message handler and the bus membership read
    // `clock` (the steady clock when null; tests give a fake one).
    explicit Communicator(CanHandlerOptions canOptions = {}, std::shared_ptr<const base::ISystemTime> clock = nullptr);
    ~Communicator() override;

    void Init(const std::string& interfaceName, std::weak_ptr<ParsingHandler> parsingHandler,
              std::weak_ptr<CommandHandler> commandHandler, std::weak_ptr<core::ServiceProvider> serviceProvider,
              std::weak_ptr<core::ProductionData> productionData, const base::ProductInfo& productInfo) override;
    void Stop() override;
    void SendRawMessage(std::unique_ptr<core::n2k::CanRawMessage> message) override;
    std::shared_ptr<core::PacedQueue> GetPacedQueue() override;
    uint8_t GetSourceAddress() const override;
    uint64_t GetIsoName() const override;
    // Frame counts and queue sizes read 0 before Init has created the CAN handler.
    uint32_t GetRxFrameCount() const override;
    uint32_t GetTxFrameCount() const override;
    uint32_t GetTxQueueSize() const override;
    uint32_t GetRxQueueSize() const override;
    uint32_t GetSentMessageCount() const override;
    uint32_t GetQueuedMessageCount() const override;
    bool IsAddressClaimed() const override;
    void ResetMessageCounters() override;

    // Called by the CAN handler after it has read frames into its receive queue.
    void NotifyFramesReceived();
    // Called by the message handler for every message it queues, in either direction.
    void NotifyMessageQueued();
    bool IsCanRunning() const;
    // The CAN handler's error state; Stopped before Init has created the handler.
    CanErrorState GetCanErrorState() const;

    // The link's own command registry, for the link commands; null before Init.
    CommandHandler* GetLinkCommandHandler() const { return _linkCommandHandler.get(); }
    const std::shared_ptr<NmeaMessageHandler>& GetMessageHandler() const { return _messageHandler; }
    const std::shared_ptr<NmeaBusMembership>& GetBusMembership() const { return _busMembership; }
    CanHandler* GetCanHandler() const { return _canHandler.get(); }

    // Whether a received frame is for this node: extended, and broadcast (PDU2) or addressed to
    // 255 or to the own address.
    static bool AcceptsFrame(const Frame& frame, uint8_t ownAddress);

private:
    void _RegisterLinkCommands();
    void _OnBusSupervisionTimer();
    void _OnReceiveIdle();
    void _OnMessagePumpIdle();
    void _OnPeriodicTimer();
    void _CloseHandles();

    std::unique_ptr<CanHandler> _canHandler;
    std::shared_ptr<NmeaMessageHandler> _messageHandler;
    std::shared_ptr<NmeaBusMembership> _busMembership;
    std::shared_ptr<base::uv::Timer> _busSupervisionTimer;
    std::shared_ptr<base::uv::Idle> _receiveIdle;
    std::shared_ptr<base::uv::Idle> _messagePumpIdle;
    std::shared_ptr<base::uv::Timer> _periodicTimer;
    std::weak_ptr<core::ServiceProvider> _serviceProvider;
    std::weak_ptr<CommandHandler> _coreCommandHandler;
    std::unique_ptr<CommandHandler> _linkCommandHandler;
    uint32_t _sentMessageCount = 0;
    uint32_t _queuedMessageCount = 0;
    std::shared_ptr<core::PacedQueue> _pacedQueue;
    CanHandlerOptions _canOptions;
    // The transport protocol of the message handler, made anew by each Init.
    std::shared_ptr<IsoTransportProtocol> _isoTransport;
};

}  // namespace qel::n2k
