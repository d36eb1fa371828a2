/*
 * Runs one CAN interface over a raw SocketCAN socket on the event loop. Start only arms a timer;
 * when that fires, the interface is brought up if needed, the socket is opened and polled, and the
 * link counts as running. Readable events fill the receive queue, which Next empties, and notify
 * the communicator. Send appends to a bounded transmit queue that writable events drain one frame
 * at a time. Another timer watches the controller's state, and a poll error or a stopped
 * controller ends the link through Stop.
 */
#include "n2k/can_handler.h"

#include "base/uv/loop.h"
#include "base/uv/poll.h"
#include "base/uv/timer.h"
#include "n2k/communicator.h"
#include "n2k/socket_can_controller.h"

#include <easylogging++.h>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace qel::n2k {

namespace {

// The bits of libuv's UV_READABLE and UV_WRITABLE, combined in _pollEvents as the set of events
// the socket is polled for.
constexpr int kReadable = 1;
constexpr int kWritable = 2;

const char* TextOfState(CanErrorState state) {
    switch (state) {
        case CanErrorState::ErrorWarning:
            return "CAN in error warning state";
        case CanErrorState::ErrorPassive:
            return "CAN in error passive state";
        case CanErrorState::BusOff:
            return "CAN bus off due to errors";
        case CanErrorState::Stopped:
            return "CAN bus stopped";
        default:
            return "";
    }
}

}  // namespace

CanHandler::CanHandler(std::string interfaceName, CanHandlerOptions options)
    : _interfaceName(std::move(interfaceName)), _options(std::move(options)) {
    // Options left empty get the real implementation, so every later use can call them without a
    // check.
    if (!_options.controller) {
        _options.controller = std::make_shared<SocketCanController>();
    }
    if (!_options.interfaceExists) {
        _options.interfaceExists = &CanHandler::InterfaceExists;
    }
    if (!_options.openSocket) {
        _options.openSocket = &CanHandler::OpenRawSocket;
    }
}

CanHandler::~CanHandler() {
    Stop();
    // A running handle outlives its last pointer, so every handle is closed here: none of their
    // callbacks may run once the handler is gone.
    for (const auto& timer : {_startTimer, _stateTimer, _txRetryTimer}) {
        if (timer && !timer->Closing()) {
            timer->Stop();
            timer->Close();
        }
    }
}

void CanHandler::SetCommunicator(std::weak_ptr<Communicator> communicator) {
    _communicator = std::move(communicator);
}

bool CanHandler::IsInterfacePresent() const {
    return _options.interfaceExists(_interfaceName);
}

std::vector<std::string> CanHandler::GetCanInterfaceNames() {
    std::vector<std::string> names;
    struct if_nameindex* list = if_nameindex();
    if (list == nullptr) {
        return names;
    }
    // The list ends with an entry whose index is 0 and whose name is null.
    for (const struct if_nameindex* entry = list; entry->if_index != 0 && entry->if_name != nullptr; ++entry) {
        const std::string name(entry->if_name);
        // Matches "can" anywhere in the name, so can0 and the virtual vcan0 are both found.
        if (name.find("can") != std::string::npos) {
            names.push_back(name);
        }
    }
    if_freenameindex(list);
    return names;
}

bool CanHandler::InterfaceExists(const std::string& interfaceName) {
    const std::vector<std::string> names = GetCanInterfaceNames();
    return std::find(names.begin(), names.end(), interfaceName) != names.end();
}

// Returns a non-blocking socket bound to the interface, which the caller then owns, or -1. Every
// failure after the socket was created closes it first.
int CanHandler::OpenRawSocket(const std::string& interfaceName) {
    const int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        LOG(ERROR) << "Can - socket failed! Error: " << std::strerror(errno);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        LOG(ERROR) << "Can - could not make the socket non-blocking! Error: " << std::strerror(errno);
        close(fd);
        return -1;
    }
    ifreq request{};
    // The structure starts zeroed and at most IFNAMSIZ - 1 characters are copied, so the name
    // stays terminated; a longer one is cut off.
    std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    int result = ioctl(fd, SIOCGIFINDEX, &request);
    if (result != 0) {
        LOG(ERROR) << "Can - ioctl failed! Error code:" << result;
        close(fd);
        return -1;
    }
    sockaddr_can address{};
    address.can_family = AF_CAN;
    address.can_ifindex = request.ifr_ifindex;
    result = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    if (result != 0) {
        LOG(ERROR) << "Can - bind failed! Error code:" << result;
        close(fd);
        return -1;
    }
    return fd;
}

// True means that the start is scheduled, not that the link is up: _running is set only once the
// timer has fired and the socket is polled. Until then Send discards frames. A second call while
// starting or running changes nothing and returns false.
bool CanHandler::Start() {
    if (_running || _starting) {
        return false;
    }
    LOG(INFO) << "Starting CAN on interface " << _interfaceName << "...";
    if (!IsInterfacePresent()) {
        LOG(ERROR) << _interfaceName << ": could not Start, interface does not exist";
        return false;
    }
    // Has to come before anything here touches the interface, since Stop uses this note to decide
    // whether to take it down again.
    _NoteFoundUp();
    SetRestartMs(kRestartMs);
    if (!_startTimer || _startTimer->Closing()) {
        _startTimer = base::uv::Loop::GetDefault()->Resource<base::uv::Timer>();
        if (!_startTimer) {
            LOG(ERROR) << _interfaceName << ": could not Start, no start timer";
            return false;
        }
        _startTimer->OnTimer([this] { _OnStartTimer(); });
    }
    _starting = true;
    _startTimer->Start(_options.startDelay);
    return true;
}

void CanHandler::_OnStartTimer() {
    // Cleared whatever the outcome, so that after a failed attempt neither flag is set and Start
    // can be called again.
    _starting = false;
    if (_CompleteStart()) {
        LOG(INFO) << _interfaceName << ": started.";
        _running = true;
    }
}

bool CanHandler::_CompleteStart() {
    // An interface that is up already is left as it is.
    bool up = false;
    // A failed query counts as down, so the interface is started in that case too.
    const bool down = _options.controller->IsUp(_interfaceName, up) != 0 || !up;
    if (down && _options.controller->Start(_interfaceName) != 0) {
        LOG(ERROR) << "can_do_start() failed!";
        return false;
    }
    _socket = _options.openSocket(_interfaceName);
    if (_socket < 0) {
        _socket = -1;
        return false;
    }
    const std::shared_ptr<base::uv::Loop> loop = base::uv::Loop::GetDefault();
    _pollHandle = loop->Resource<base::uv::Poll>(_socket);
    if (!_pollHandle) {
        LOG(ERROR) << _interfaceName << ": could not poll the CAN socket";
        _ReleaseSocket();
        return false;
    }
    _pollHandle->OnPoll([this](int events) { _OnPoll(events); });
    _pollHandle->OnError([this](int status, const std::string& text) { _OnPollError(status, text); });
    // Frames left from before a stop are written at once, not only after the next Send.
    _pollEvents = _txQueue.empty() ? kReadable : kReadable | kWritable;
    const int pollResult = _pollHandle->Start(_pollEvents);
    if (pollResult != 0) {
        LOG(ERROR) << _interfaceName << ": could not poll the CAN socket, error " << pollResult;
        _ReleaseSocket();
        return false;
    }
    // The retry timer is only created here; _WriteFrame starts it when a write fails.
    _stateTimer = loop->Resource<base::uv::Timer>();
    _txRetryTimer = loop->Resource<base::uv::Timer>();
    if (!_stateTimer || !_txRetryTimer) {
        LOG(ERROR) << _interfaceName << ": could not create the CAN timers";
        _ReleaseSocket();
        return false;
    }
    _stateTimer->OnTimer([this] { _OnStateTimer(); });
    _stateTimer->Start(kStateTimerFirst, kStateTimerRepeat);
    _txRetryTimer->OnTimer([this] { _OnTxRetryTimer(); });
    return true;
}

// Closes the poll handle, the timers of a running link and the socket.
void CanHandler::_ReleaseSocket() {
    // The poll handle goes before the socket. Closing the descriptor first would leave the loop
    // watching a number that the system may give to another file.
    if (_pollHandle) {
        _pollHandle->Stop();
        if (!_pollHandle->Closing()) {
            _pollHandle->Close();
        }
        _pollHandle.reset();
    }
    for (auto* timer : {&_stateTimer, &_txRetryTimer}) {
        if (*timer) {
            (*timer)->Stop();
            if (!(*timer)->Closing()) {
                (*timer)->Close();
            }
            timer->reset();
        }
    }
    if (_socket >= 0) {
        close(_socket);
        _socket = -1;
    }
    _pollEvents = 0;
}

// May be called in any state. During the start delay it cancels the timer, on an idle handler it
// only forgets how the interface was found, and on a running link it releases everything. Frames
// in the transmit queue are kept for the next start.
void CanHandler::Stop() {
    if (_starting) {
        _starting = false;
        if (_startTimer) {
            _startTimer->Stop();
        }
        LOG(INFO) << _interfaceName << ": start cancelled";
    }
    if (!_running) {
        _foundUp.reset();
        return;
    }
    LOG(TRACE) << "CanHandler::Stop()";
    _ReleaseSocket();
    _running = false;
    // The interface goes down again only when the link found it down and brought it up.
    if (!_foundUp.value_or(false)) {
        _options.controller->Stop(_interfaceName);
    }
    _foundUp.reset();
    LOG(INFO) << _interfaceName << ": stopped";
}

void CanHandler::SetBitrate(uint32_t bitrate) {
    LOG(TRACE) << "CanHandler::SetBitrate(uint32_t BitRate)";
    // A sample point of 0 means that none was asked for, so the bit rate alone decides whether
    // anything has to change.
    _ChangeBitrate(bitrate, 0, [&] { return _options.controller->SetBitrate(_interfaceName, bitrate); });
}

void CanHandler::SetBitrate(uint32_t bitrate, uint32_t samplePoint) {
    LOG(TRACE) << "CanHandler::SetBitrate(uint32_t BitRate, uint32_t SamplePoint)";
    _ChangeBitrate(bitrate, samplePoint,
                   [&] { return _options.controller->SetBitrateSamplePoint(_interfaceName, bitrate, samplePoint); });
}

// The interface goes down only when its bit timing must change: other programs on it keep the bus
// otherwise. A virtual interface has no bit timing to change.
void CanHandler::_ChangeBitrate(uint32_t bitrate, uint32_t samplePoint, const std::function<int()>& set) {
    if (!IsInterfacePresent()) {
        LOG(ERROR) << _interfaceName << ": failed to set bitrate, interface does not exist";
        return;
    }
    // Noted before the interface may be taken down below; otherwise a later Start would record it
    // as found down.
    _NoteFoundUp();
    ICanController& controller = *_options.controller;
    const bool timed = controller.HasBitTiming(_interfaceName);
    if (timed) {
        uint32_t rate = 0;
        uint32_t point = 0;
        // The values are unsigned, so the smaller is always subtracted from the larger: 870
        // against a requested 875 gives 5 rather than wrapping around to a huge number.
        if (controller.GetBitTiming(_interfaceName, rate, point) == 0 && rate == bitrate &&
            (samplePoint == 0 || (point > samplePoint ? point - samplePoint : samplePoint - point) <=
                                     kSamplePointTolerance)) {
            LOG(INFO) << _interfaceName << ": bitrate already " << bitrate;
            return;
        }
        controller.Stop(_interfaceName);
    }
    if (set() != 0) {
        LOG(ERROR) << _interfaceName << ": failed to set bitrate";
    } else {
        LOG(INFO) << _interfaceName << ": bitrate set to " << bitrate;
    }
    // Brought up again even when setting the rate failed, so that a running link does not stay
    // down. Without a running link the interface stays down until the next start.
    if (timed && _running) {
        controller.Start(_interfaceName);
    }
}

void CanHandler::_NoteFoundUp() {
    // Only the first look counts until Stop clears it. Later calls would see an interface that
    // this class may already have changed. A failed query is noted as down.
    if (!_foundUp) {
        bool up = false;
        _foundUp = _options.controller->IsUp(_interfaceName, up) == 0 && up;
    }
}

void CanHandler::SetRestartMs(uint32_t restartMs) {
    const int result = _options.controller->SetRestartMs(_interfaceName, restartMs);
    uint32_t value = 0;
    _options.controller->GetRestartMs(_interfaceName, value);
    // The value is read back from the controller, so the log shows what is in effect next to the
    // result of the request.
    LOG(INFO) << "Setting CAN auto restart interval. Result code:" << result << ". Value has been set to:" << value;
}

// Returns 0 when the interface does not exist.
uint32_t CanHandler::BitRate() {
    if (!IsInterfacePresent()) {
        LOG(ERROR) << _interfaceName << ": failed to get bitrate, interface does not exist";
        return 0;
    }
    uint32_t bitrate = 0;
    uint32_t samplePoint = 0;
    _options.controller->GetBitTiming(_interfaceName, bitrate, samplePoint);
    return bitrate;
}

uint32_t CanHandler::SamplePoint() {
    if (!IsInterfacePresent()) {
        LOG(ERROR) << _interfaceName << ": failed to get sample point, interface does not exist";
        return 0;
    }
    uint32_t bitrate = 0;
    uint32_t samplePoint = 0;
    _options.controller->GetBitTiming(_interfaceName, bitrate, samplePoint);
    return samplePoint;
}

uint32_t CanHandler::TxErrorCounter() {
    if (!IsInterfacePresent()) {
        LOG(ERROR) << _interfaceName << ": failed to get tx error counter, interface does not exist";
        return 0;
    }
    uint16_t tx = 0;
    uint16_t rx = 0;
    _options.controller->GetErrorCounters(_interfaceName, tx, rx);
    return tx;
}

uint32_t CanHandler::RxErrorCounter() {
    if (!IsInterfacePresent()) {
        LOG(ERROR) << _interfaceName << ": failed to get rx error counter, interface does not exist";
        return 0;
    }
    uint16_t tx = 0;
    uint16_t rx = 0;
    _options.controller->GetErrorCounters(_interfaceName, tx, rx);
    return rx;
}

Frame CanHandler::Next() {
    // The caller has to expect the exception, as an empty queue has no frame to return. Frames
    // come out in the order they were received.
    if (_rxQueue.empty()) {
        LOG(TRACE) << "CanHandler::Next() - Queue is empty";
        throw std::out_of_range("Queue is empty");
    }
    Frame frame = std::move(_rxQueue.front());
    _rxQueue.pop_front();
    return frame;
}

// Only queues the frame; the write follows when the socket reports that it is writable. While the
// link is not running the frame is discarded without a log line.
void CanHandler::Send(const Frame& frame) {
    if (!_running) {
        return;
    }
    if (_txQueue.size() >= kMaxTxQueue) {
        // Only the first drop of a run is logged, which keeps a blocked bus from flooding the log.
        // The next frame that fits reports the length of the run and resets it, while
        // _txDroppedCount keeps the total.
        if (_txDroppedNow++ == 0) {
            LOG(WARNING) << _interfaceName << ": transmit queue full (" << kMaxTxQueue
                         << " frames); frames are dropped until it drains";
        }
        ++_txDroppedCount;
        return;
    }
    if (_txDroppedNow > 0) {
        LOG(WARNING) << _interfaceName << ": " << _txDroppedNow << " frames dropped while the transmit queue was full";
        _txDroppedNow = 0;
    }
    _txQueue.push_back(frame);
    if ((_pollEvents & kWritable) == 0) {
        _PollFor(_pollEvents | kWritable);
    }
}

void CanHandler::_PollFor(int events) {
    // Start replaces the whole event set, so the current one is remembered here and callers add or
    // remove bits from it.
    _pollEvents = events;
    if (_pollHandle) {
        _pollHandle->Start(_pollEvents);
    }
}

void CanHandler::SetRecvFilters(const std::vector<RecvFilter>& filters) {
    // Checked before the assignment, so a list that is too long leaves the previous filters in
    // place.
    if (filters.size() > kMaxRecvFilters) {
        throw std::out_of_range("Too many filters specified");
    }
    _recvFilters = filters;
    if (_running) {
        _ApplyRecvFilters();
    }
}

void CanHandler::_ApplyRecvFilters() {
    std::vector<can_filter> composed;
    composed.reserve(_recvFilters.size());
    for (const RecvFilter& filter : _recvFilters) {
        can_filter entry{};
        // The kernel compares only the bits set in the mask: id 0x100 with mask 0x700 accepts the
        // standard ids 0x100 to 0x1FF. The inversion flag turns the match around.
        entry.can_id = filter.id | (filter.extended ? CAN_EFF_FLAG : 0U) | (filter.inverted ? CAN_INV_FILTER : 0U);
        entry.can_mask = filter.mask;
        LOG(INFO) << entry.can_id << "\t" << entry.can_mask;
        composed.push_back(entry);
    }
    // Replaces all filters of the socket at once, and a frame passes if any one of them accepts
    // it. With an empty list the kernel delivers no frames.
    if (setsockopt(_socket, SOL_CAN_RAW, CAN_RAW_FILTER, composed.data(),
                   static_cast<socklen_t>(composed.size() * sizeof(can_filter))) < 0) {
        LOG(ERROR) << std::strerror(errno);
    }
}

void CanHandler::_OnPoll(int events) {
    // When both events arrive together only reading is done. The socket is still writable
    // afterwards, so the loop reports that again on its next pass.
    if ((events & kReadable) != 0) {
        _ReadFrames();
    } else if ((events & kWritable) != 0) {
        _WriteFrame();
    }
}

void CanHandler::_ReadFrames() {
    for (;;) {
        can_frame record{};
        const ssize_t got = recv(_socket, &record, sizeof(record), MSG_DONTWAIT);
        // Ends the loop once the socket is drained, when recv returns -1, and on a record of any
        // other size.
        if (got != static_cast<ssize_t>(sizeof(record))) {
            break;
        }
        const bool extended = (record.can_id & CAN_EFF_FLAG) != 0;
        // The upper bits of can_id carry flags, so only the 29 bits of an extended or the 11 bits
        // of a standard identifier are kept.
        const uint32_t id = record.can_id & (extended ? CAN_EFF_MASK : CAN_SFF_MASK);
        // The kernel's length field is not trusted beyond the eight data bytes a record holds.
        const size_t length = std::min<size_t>(record.can_dlc, Frame::kMaxDataBytes);
        _rxQueue.emplace_back(id, extended, std::vector<uint8_t>(record.data, record.data + length));
        ++_rxFrameCount;
    }
    // One notification covers the whole batch. If the communicator is gone, the frames stay in the
    // queue.
    if (!_rxQueue.empty()) {
        if (const std::shared_ptr<Communicator> communicator = _communicator.lock()) {
            communicator->NotifyFramesReceived();
        }
    }
}

void CanHandler::_WriteFrame() {
    if (_txQueue.empty()) {
        // An idle socket is nearly always writable, so leaving the event on with nothing to send
        // would keep the loop spinning.
        _PollFor(kReadable);
        return;
    }
    const Frame& frame = _txQueue.front();
    can_frame record{};
    record.can_id = frame.extended ? ((frame.id & CAN_EFF_MASK) | CAN_EFF_FLAG) : (frame.id & CAN_SFF_MASK);
    // A classic CAN frame carries at most eight bytes; longer data is cut to that size.
    record.can_dlc = static_cast<uint8_t>(std::min(frame.data.size(), Frame::kMaxDataBytes));
    std::copy_n(frame.data.begin(), record.can_dlc, record.data);
    const ssize_t written = send(_socket, &record, sizeof(record), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written == static_cast<ssize_t>(sizeof(record))) {
        // The frame leaves the queue only after a complete write, so a failed one stays at the
        // front and the order is kept.
        _txQueue.pop_front();
        ++_txFrameCount;
    } else if (written == -1) {
        // A full device queue can make send fail while the socket still polls as writable. Write
        // events are therefore turned off and the timer turns them on again after a pause, instead
        // of retrying in a tight loop.
        if (_txRetryTimer && !_txRetryTimer->Active()) {
            _txRetryTimer->Start(kTxRetryDelay);
        }
        _PollFor(kReadable);
    }
}

void CanHandler::_OnTxRetryTimer() {
    // Does nothing if the queue is empty or a Send has already turned write events on again.
    if (!_txQueue.empty() && (_pollEvents & kWritable) == 0) {
        _PollFor(_pollEvents | kWritable);
    }
}

void CanHandler::_OnPollError(int status, const std::string& text) {
    if (status < 0) {
        _SetError(CanErrorState::PollError, text);
        _HandleCanError();
    } else {
        _hasError = false;
        _errorText.clear();
    }
}

void CanHandler::_SetError(CanErrorState state, std::string text) {
    _hasError = true;
    _errorState = state;
    _errorText = std::move(text);
}

void CanHandler::_ClearError() {
    _hasError = false;
    _errorState = CanErrorState::None;
    _errorText.clear();
}

void CanHandler::_HandleCanError() {
    if (_hasError) {
        LOG(ERROR) << _interfaceName << ": error detected; " << _errorText;
    }
    // Only a stopped controller and a poll error end the link. Warning, passive and bus-off states
    // are just logged, and leaving bus-off is left to the restart interval set in Start. After a
    // poll error the record is cleared, so that the next start begins without it.
    if (_errorState == CanErrorState::Stopped) {
        Stop();
    } else if (_errorState == CanErrorState::PollError) {
        Stop();
        _ClearError();
    }
}

void CanHandler::_OnStateTimer() {
    int state = 0;
    if (_options.controller->GetState(_interfaceName, state) < 0) {
        _SetError(CanErrorState::Stopped, "CAN bus state query failed");
        _HandleCanError();
    }
    if (state == static_cast<int>(CanControllerState::ErrorActive)) {
        if (_errorState != CanErrorState::None) {
            _ClearError();
            _HandleCanError();
        }
    } else if (state >= static_cast<int>(CanControllerState::ErrorWarning) &&
               state <= static_cast<int>(CanControllerState::Stopped)) {
        // The number is carried over unchanged, so the two enumerations must use the same values
        // from ErrorWarning to Stopped.
        const auto read = static_cast<CanErrorState>(state);
        // Reported only on a change, so a bus that stays in the warning state is logged once and
        // not at every tick.
        if (_errorState != read) {
            _SetError(read, TextOfState(read));
            _HandleCanError();
        }
    }
}

}  // namespace qel::n2k
