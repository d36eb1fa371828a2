// The daemon's contact with the CAN hardware: one raw SocketCAN socket on one named interface.
//
// The interface is brought up through the controller (libsocketcan) when it is down, and down only
// to change its bit rate or, at a stop, when the link found it down; it is polled on the
// default loop (a readable event drains every waiting frame into the receive queue, a writable
// event writes one frame from the transmit queue), and its bus state is read every 100 ms; a
// stopped controller, a failed state query or a poll error stops the link, and the communicator's
// bus supervision starts it again.
//
// A start waits a while (5 s) before it brings the interface up. The wait is a one-shot timer, so
// the rest of the daemon keeps running meanwhile; the handler counts as starting until then.
#pragma once

#include "n2k/frame.h"
#include "n2k/ican_controller.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::base::uv {
class Poll;
class Timer;
}  // namespace qel::base::uv

namespace qel::n2k {

class Communicator;

enum class CanErrorState : int {
    None = 0,
    ErrorWarning = 1,
    ErrorPassive = 2,
    BusOff = 3,
    Stopped = 4,
    PollError = 5,
};

// One receive filter of the raw socket.
struct RecvFilter {
    uint32_t id = 0;
    uint32_t mask = 0;
    bool extended = false;  // for 29-bit identifiers
    bool inverted = false;  // passes the frames that do not match
};

// What a CAN handler runs on. Left empty, each part is the real one.
struct CanHandlerOptions {
    // The interface's controller; libsocketcan when empty.
    std::shared_ptr<ICanController> controller;
    // The wait between a start and bringing the interface up.
    std::chrono::milliseconds startDelay{5000};
    // Whether the interface is present; CanHandler::InterfaceExists when empty.
    std::function<bool(const std::string& interfaceName)> interfaceExists;
    // Opens the non-blocking socket bound to the interface and returns it, or -1 (having logged
    // why and closed whatever it opened); CanHandler::OpenRawSocket when empty.
    std::function<int(const std::string& interfaceName)> openSocket;
};

class CanHandler {
public:
    static constexpr uint32_t kRestartMs = 100;
    static constexpr size_t kMaxRecvFilters = 512;
    static constexpr std::chrono::milliseconds kStateTimerFirst{1000};
    static constexpr std::chrono::milliseconds kStateTimerRepeat{100};
    static constexpr std::chrono::milliseconds kTxRetryDelay{5};
    // Frames the transmit queue holds at most (about 8 s of a full 250 kbit/s bus); while it is
    // full, further frames are refused, with one warning per episode.
    static constexpr size_t kMaxTxQueue = 4096;
    // A sample point read back this close (tenths of a percent) to the one wanted counts as equal.
    static constexpr uint32_t kSamplePointTolerance = 10;

    explicit CanHandler(std::string interfaceName, CanHandlerOptions options = {});
    ~CanHandler();
    CanHandler(const CanHandler&) = delete;
    CanHandler& operator=(const CanHandler&) = delete;

    // The poll callback tells it when frames have been read.
    void SetCommunicator(std::weak_ptr<Communicator> communicator);

    // Begins a start: checks that the interface is present, sets the automatic restart and arms
    // the start delay, after which the interface is brought up and the socket opened and polled.
    // True when the start is under way; false (logged) when the interface is absent, and false
    // without a log while running or starting.
    bool Start();
    // Cancels a start under way; stops polling, closes the socket and brings the interface down.
    void Stop();

    void SetBitrate(uint32_t bitrate);
    // Sample point in tenths of a percent.
    void SetBitrate(uint32_t bitrate, uint32_t samplePoint);
    void SetRestartMs(uint32_t restartMs);
    uint32_t BitRate();
    uint32_t SamplePoint();
    uint32_t TxErrorCounter();
    uint32_t RxErrorCounter();

    // Removes and returns the oldest received frame; std::out_of_range("Queue is empty") when none.
    Frame Next();
    // Queues a frame for writing; discarded while not running or while the queue is full.
    void Send(const Frame& frame);
    // Stores the filters and applies them at once when running; more than 512 throw
    // std::out_of_range("Too many filters specified").
    void SetRecvFilters(const std::vector<RecvFilter>& filters);

    bool IsRunning() const { return _running; }
    bool IsStarting() const { return _starting; }
    bool IsInterfacePresent() const;
    uint32_t RxFrameCount() const { return _rxFrameCount; }
    uint32_t TxFrameCount() const { return _txFrameCount; }
    uint32_t RxQueueSize() const { return static_cast<uint32_t>(_rxQueue.size()); }
    uint32_t TxQueueSize() const { return static_cast<uint32_t>(_txQueue.size()); }
    // Frames refused because the transmit queue was full, since the handler was created.
    uint32_t TxDroppedCount() const { return _txDroppedCount; }
    CanErrorState GetErrorState() const { return _errorState; }
    const std::string& GetInterfaceName() const { return _interfaceName; }

    // True when the name equals one of GetCanInterfaceNames.
    static bool InterfaceExists(const std::string& interfaceName);
    // The system's network interfaces whose names contain "can".
    static std::vector<std::string> GetCanInterfaceNames();
    // A non-blocking raw CAN socket bound to the interface, or -1; every failure is logged and
    // closes the socket again.
    static int OpenRawSocket(const std::string& interfaceName);

private:
    void _ChangeBitrate(uint32_t bitrate, uint32_t samplePoint, const std::function<int()>& set);
    // Notes, once per start, whether the interface was up before the link touched it.
    void _NoteFoundUp();
    void _OnStartTimer();
    // The part of the start after the delay; on any failure nothing is left open.
    bool _CompleteStart();
    void _ReleaseSocket();
    void _ApplyRecvFilters();
    void _HandleCanError();
    void _SetError(CanErrorState state, std::string text);
    void _ClearError();
    void _OnPoll(int events);
    void _OnPollError(int status, const std::string& text);
    void _OnStateTimer();
    void _OnTxRetryTimer();
    void _PollFor(int events);
    void _ReadFrames();
    void _WriteFrame();

    std::weak_ptr<Communicator> _communicator;
    int _socket = -1;
    std::shared_ptr<base::uv::Poll> _pollHandle;
    std::shared_ptr<base::uv::Timer> _stateTimer;
    std::shared_ptr<base::uv::Timer> _txRetryTimer;
    std::shared_ptr<base::uv::Timer> _startTimer;
    std::deque<Frame> _txQueue;
    std::deque<Frame> _rxQueue;
    int _pollEvents = 0;
    bool _hasError = false;
    CanErrorState _errorState = CanErrorState::None;
    std::string _errorText;
    std::string _interfaceName;
    bool _running = false;
    bool _starting = false;
    std::vector<RecvFilter> _recvFilters;
    uint32_t _rxFrameCount = 0;
    uint32_t _txFrameCount = 0;
    uint32_t _txDroppedCount = 0;
    // Frames refused in the present episode of a full queue.
    uint32_t _txDroppedNow = 0;
    CanHandlerOptions _options;
    // Whether the interface was up when this start found it; empty between a stop and a start.
    std::optional<bool> _foundUp;
};

}  // namespace qel::n2k
