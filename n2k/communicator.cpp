/*
 * Runs the CAN link on the default loop and moves traffic both ways between the CAN handler, the
 * message handler and the command handlers. Received frames are filtered by destination and passed
 * to the message handler in one idle callback; a second one dispatches the assembled messages and
 * turns outgoing ones into frames. Both idles are started by notifications and stop themselves
 * once their queues are empty. A supervision timer starts and stops the CAN handler as the
 * interface comes and goes. Init must come first, since it creates the CAN handler and the loop
 * handles.
 */
#include "n2k/communicator.h"

#include "base/uv/idle.h"
#include "base/uv/loop.h"
#include "base/uv/timer.h"
#include "n2k/address_claim_command.h"
#include "n2k/arvelo_mfd_network_management_command.h"
#include "n2k/can_id.h"
#include "n2k/iso_transport_protocol.h"
#include "n2k/iso_transport_protocol_commands.h"
#include "n2k/nmea_bus_membership.h"
#include "n2k/nmea_command_group_function_command.h"
#include "n2k/nmea_iso_commanded_address_command.h"
#include "n2k/nmea_iso_request_command.h"
#include "n2k/nmea_message_handler.h"
#include "n2k/nmea_request_group_function_command.h"

#include <easylogging++.h>

#include <utility>
#include <vector>

namespace qel::n2k {

using core::n2k::CanRawMessage;

namespace {

// Tolerates a null handle and one that is already closing, so repeated calls do no harm. The
// pointer is left set, which is why the notify methods test Closing() as well as null.
template <typename THandle>
void StopAndClose(std::shared_ptr<THandle>& handle) {
    if (!handle) {
        return;
    }
    handle->Stop();
    if (!handle->Closing()) {
        handle->Close();
    }
}

}  // namespace

// The options are kept as a member because each Init builds a new CAN handler from a copy of them.
Communicator::Communicator(CanHandlerOptions canOptions, std::shared_ptr<const base::ISystemTime> clock)
    : _messageHandler(std::make_shared<NmeaMessageHandler>(clock)),
      _busMembership(std::make_shared<NmeaBusMembership>(clock)),
      _pacedQueue(std::make_shared<core::PacedQueue>()),
      _canOptions(std::move(canOptions)) {}

// The loop callbacks capture a bare this, so their handles are closed before the members go away.
Communicator::~Communicator() {
    _CloseHandles();
    _canHandler.reset();
}

// Identifier 0x18EA2301 has PDU format 234 and destination 0x23, so it passes only when the own
// address is 35. Frames with an 11-bit identifier are refused before their bits are read as
// fields.
bool Communicator::AcceptsFrame(const Frame& frame, uint8_t ownAddress) {
    if (!frame.extended) {
        return false;
    }
    const uint32_t pduFormat = (frame.id >> 16) & 0xFF;
    if (pduFormat >= kFirstBroadcastPduFormat) {
        return true;
    }
    const auto destination = static_cast<uint8_t>((frame.id >> 8) & 0xFF);
    return destination == CanRawMessage::kGlobalAddress || destination == ownAddress;
}

// The object must already be owned by a shared_ptr, because shared_from_this is used below. A
// repeated call first closes the earlier handles and drops the earlier CAN handler. The interface
// is not started here; that is left to the supervision timer.
void Communicator::Init(const std::string& interfaceName, std::weak_ptr<ParsingHandler> parsingHandler,
                        std::weak_ptr<CommandHandler> commandHandler,
                        std::weak_ptr<core::ServiceProvider> serviceProvider,
                        std::weak_ptr<core::ProductionData> productionData, const base::ProductInfo& productInfo) {
    const std::string name = interfaceName.empty() ? kDefaultInterface : interfaceName;
    _CloseHandles();
    _canHandler.reset();
    _canHandler = std::make_unique<CanHandler>(name, _canOptions);
    LOG(TRACE) << "Communicator::Init starting. Using " << name << " as CAN interface.";

    _parsingHandler = parsingHandler;
    _coreCommandHandler = std::move(commandHandler);
    _linkCommandHandler = std::make_unique<CommandHandler>(parsingHandler);
    _serviceProvider = serviceProvider;

    const std::shared_ptr<Communicator> self = shared_from_this();
    _canHandler->SetCommunicator(self);
    _busMembership->Init(std::static_pointer_cast<core::ICommunicator>(self), serviceProvider,
                         std::move(productionData), productInfo);
    _messageHandler->Init(self, parsingHandler, _busMembership);
    // Needs the message handler as a constructor argument, and must exist before
    // _RegisterLinkCommands passes it on.
    _isoTransport = std::make_shared<IsoTransportProtocol>(std::static_pointer_cast<core::ICommunicator>(self),
                                                           _messageHandler);
    _messageHandler->SetIsoTransport(_isoTransport);
    _pacedQueue->Init(std::static_pointer_cast<core::ICommunicator>(self));

    _RegisterLinkCommands();

    const std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::GetDefault();
    _busSupervisionTimer = loop->Resource<base::uv::Timer>();
    _receiveIdle = loop->Resource<base::uv::Idle>();
    _messagePumpIdle = loop->Resource<base::uv::Idle>();
    _periodicTimer = loop->Resource<base::uv::Timer>();
    // One missing handle gives up all four, before any callback is set or timer started, so no
    // part of the link runs half equipped.
    if (!_busSupervisionTimer || !_receiveIdle || !_messagePumpIdle || !_periodicTimer) {
        LOG(ERROR) << "Communicator::Init: the link's loop handles could not be created";
        _CloseHandles();
        return;
    }
    _busSupervisionTimer->OnTimer([this] { _OnBusSupervisionTimer(); });
    // The idles get their callbacks here but are not started; an idle callback runs on every loop
    // iteration, so it is switched on only when work arrives.
    _receiveIdle->OnIdle([this] { _OnReceiveIdle(); });
    _messagePumpIdle->OnIdle([this] { _OnMessagePumpIdle(); });
    _busSupervisionTimer->Start(kSupervisionFirst, kSupervisionRepeat);
    _periodicTimer->OnTimer([this] { _OnPeriodicTimer(); });
    _periodicTimer->Start(kPeriodicFirst, kPeriodicRepeat);

    _pacedQueue->SetGroupInterval(0, kPacedGroup0IntervalMs);
    LOG(TRACE) << "Communicator::Init done";
}

// The link's own commands see each message before the core's. The answers to ISO requests and
// group functions, the transport protocol and the displays' network management register here too.
void Communicator::_RegisterLinkCommands() {
    _linkCommandHandler->RegisterCommand<AddressClaimCommand>(std::weak_ptr<NmeaBusMembership>(_busMembership));
    _linkCommandHandler->RegisterCommand<NmeaIsoCommandedAddressCommand>(
        std::weak_ptr<NmeaBusMembership>(_busMembership));
    // The commands get weak references: this object owns their handler, so a strong one held by a
    // command would keep the communicator alive through its own member.
    const std::weak_ptr<core::ICommunicator> self = std::static_pointer_cast<core::ICommunicator>(shared_from_this());
    _linkCommandHandler->RegisterCommand<NmeaIsoRequestCommand>(self, std::weak_ptr<NmeaBusMembership>(_busMembership));
    _linkCommandHandler->RegisterCommand<ArveloMfdNetworkManagementCommand>(
        _serviceProvider, std::weak_ptr<NmeaBusMembership>(_busMembership));
    _linkCommandHandler->RegisterCommand<NmeaRequestGroupFunctionCommand>(
        self, std::weak_ptr<NmeaBusMembership>(_busMembership));
    _linkCommandHandler->RegisterCommand<NmeaCommandGroupFunctionCommand>(
        self, std::weak_ptr<NmeaBusMembership>(_busMembership));
    RegisterIsoTransportProtocolCommands(*_linkCommandHandler, _isoTransport);
}

void Communicator::_CloseHandles() {
    StopAndClose(_periodicTimer);
    StopAndClose(_messagePumpIdle);
    StopAndClose(_receiveIdle);
    StopAndClose(_busSupervisionTimer);
}

// Closing the handles also ends bus supervision; otherwise its next tick would find the interface
// present but inactive and start it again. Closed handles are not reused, so running again takes
// another Init.
void Communicator::Stop() {
    if (_canHandler) {
        _canHandler->Stop();
    }
    _CloseHandles();
    _busMembership->Stop();
}

// Only queues the message; the message pump turns it into frames later. A null message is counted
// but not queued.
void Communicator::SendRawMessage(std::unique_ptr<CanRawMessage> message) {
    ++_sentMessageCount;
    if (message) {
        _messageHandler->QueueForSend(*message);
    }
}

std::shared_ptr<core::PacedQueue> Communicator::GetPacedQueue() {
    return _pacedQueue;
}

uint8_t Communicator::GetSourceAddress() const {
    return _busMembership->GetSourceAddress();
}

uint64_t Communicator::GetIsoName() const {
    return GetIsoNameValue(_busMembership->GetIsoName());
}

uint32_t Communicator::GetRxFrameCount() const {
    return _canHandler ? _canHandler->RxFrameCount() : 0;
}

uint32_t Communicator::GetTxFrameCount() const {
    return _canHandler ? _canHandler->TxFrameCount() : 0;
}

uint32_t Communicator::GetTxQueueSize() const {
    return _canHandler ? _canHandler->TxQueueSize() : 0;
}

uint32_t Communicator::GetRxQueueSize() const {
    return _canHandler ? _canHandler->RxQueueSize() : 0;
}

uint32_t Communicator::GetSentMessageCount() const {
    return _sentMessageCount;
}

uint32_t Communicator::GetQueuedMessageCount() const {
    return _queuedMessageCount;
}

bool Communicator::IsAddressClaimed() const {
    return _busMembership->IsAddressClaimed();
}

void Communicator::ResetMessageCounters() {
    _sentMessageCount = 0;
    _queuedMessageCount = 0;
}

// May be called after Stop, when the handle is still set but closing; starting it then is avoided.
void Communicator::NotifyFramesReceived() {
    if (_receiveIdle && !_receiveIdle->Closing()) {
        _receiveIdle->Start();
    }
}

void Communicator::NotifyMessageQueued() {
    ++_queuedMessageCount;
    if (_messagePumpIdle && !_messagePumpIdle->Closing()) {
        _messagePumpIdle->Start();
    }
}

bool Communicator::IsCanRunning() const {
    return _canHandler && _canHandler->IsRunning();
}

// Before Init there is no handler, and the state reads as Stopped.
CanErrorState Communicator::GetCanErrorState() const {
    return _canHandler ? _canHandler->GetErrorState() : CanErrorState::Stopped;
}

void Communicator::_OnBusSupervisionTimer() {
    if (!_canHandler) {
        return;
    }
    const bool present = _canHandler->IsInterfacePresent();
    // Starting counts as active, so a tick during the start delay does not configure and start the
    // handler a second time.
    const bool active = _canHandler->IsRunning() || _canHandler->IsStarting();
    if (active && !present) {
        _canHandler->Stop();
    } else if (!active && present) {
        // The bit rate is set before the start, so the interface comes up with it. If the start
        // fails, the handler stays inactive and the next tick tries again.
        _canHandler->SetBitrate(kBitrate, kSamplePoint);
        _canHandler->Start();
    }
}

void Communicator::_OnPeriodicTimer() {
    if (!IsCanRunning()) {
        return;
    }
    _messageHandler->Cleanup();
    _busMembership->PeriodicChecks();
}

// Every frame read so far is handed on in one step, and every message assembled so far is
// dispatched in one step: the loop's timers run between steps, and the silences they judge (the
// bridge's heartbeat, a transport session, a contended claim) must not run ahead of input that was
// read but waits its turn here. A step takes only what waited when it began, so it is bounded by
// what one read of the socket can bring.
void Communicator::_OnReceiveIdle() {
    if (!_canHandler) {
        _receiveIdle->Stop();
        return;
    }
    // The count is taken once: with 3 frames waiting and 2 more arriving meanwhile, this step
    // takes 3. The second test guards Next(), which throws on an empty queue, in case the queue
    // shrinks during the loop.
    for (uint32_t waiting = _canHandler->RxQueueSize(); waiting > 0 && _canHandler->RxQueueSize() > 0; --waiting) {
        const Frame frame = _canHandler->Next();
        // The own address is read for each frame, so a change made while handling one frame
        // already applies to the next.
        if (AcceptsFrame(frame, GetSourceAddress())) {
            _messageHandler->HandleIncomingFrame(frame);
        }
    }
    // With frames left over, the idle stays active and the next iteration continues.
    if (_canHandler->RxQueueSize() == 0) {
        _receiveIdle->Stop();
    }
}

void Communicator::_OnMessagePumpIdle() {
    // Messages added to the incoming queue during dispatch wait for the next iteration, which
    // keeps this loop bounded.
    for (size_t waiting = _messageHandler->IncomingQueueSize(); waiting > 0; --waiting) {
        std::unique_ptr<CanRawMessage> message = _messageHandler->PopIncoming();
        if (!message) {
            break;
        }
        // The lock keeps the core's handler alive through both dispatches. Once it is gone, popped
        // messages are dropped and the link's own commands do not see them either.
        if (const std::shared_ptr<CommandHandler> core = _coreCommandHandler.lock()) {
            if (_linkCommandHandler) {
                _linkCommandHandler->HandleMessage(*message);
            }
            core->HandleMessage(*message);
        }
    }
    // Outgoing messages keep their pace: one becomes frames per iteration.
    if (_messageHandler->SendQueueSize() > 0) {
        // One message can yield several frames, all handed over together. Three queued messages
        // therefore take three iterations, with incoming messages dispatched in between.
        const std::vector<Frame> frames = _messageHandler->GetCanFramesFromSendQueue();
        if (_canHandler) {
            for (const Frame& frame : frames) {
                _canHandler->Send(frame);
            }
        }
    }
    // Both queues must be empty: stopping with outgoing messages left would strand them until the
    // next notification.
    if (_messageHandler->IncomingQueueSize() == 0 && _messageHandler->SendQueueSize() == 0 && _messagePumpIdle) {
        _messagePumpIdle->Stop();
    }
}

}  // namespace qel::n2k
