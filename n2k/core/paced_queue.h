// Spaces out bus messages that would otherwise leave in a burst: messages wait by group, each group
// sends at most one message per its interval, and a message pushed with the key of one still
// waiting in its group replaces that one. Due messages leave through ICommunicator::SendRawMessage.
//
// One timer on the default loop serves all groups; it is armed for the earliest due group only.
// A group's due time outlives its queue: it is set when a message is pushed into a group that has
// none, moved on each time the group sends, and forgotten only by RemoveGroup. So the first
// message of a group waits one interval from its push, and every later one is paced from the
// group's last send. Loop thread only; nothing is locked.
#pragma once

#include "base/isystem_time.h"
#include "core/n2k/can_raw_message.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>

namespace qel::base::uv {
class Timer;
}  // namespace qel::base::uv

namespace qel::core {

class ICommunicator;

class PacedQueue {
public:
    static constexpr uint32_t kDefaultIntervalMs = 100;

    // Without a clock the steady clock is used; tests give a fake one.
    explicit PacedQueue(std::shared_ptr<const base::ISystemTime> clock = nullptr);
    ~PacedQueue();
    PacedQueue(const PacedQueue&) = delete;
    PacedQueue& operator=(const PacedQueue&) = delete;

    // Keeps the communicator through which due messages leave, and creates the timer on the
    // default loop (not started).
    void Init(std::weak_ptr<ICommunicator> communicator);

    // Sets or replaces the group's interval in milliseconds; groups without one use 100 ms.
    void SetGroupInterval(uint32_t groupId, uint32_t intervalMs);

    // Replaces the message of a waiting entry with the same key in the group (the entry keeps its
    // place, the timer is not touched), else appends the entry to the end of the group.
    void Push(uint32_t groupId, uint32_t key, std::unique_ptr<n2k::CanRawMessage> message);

    // Drops every message still waiting in the group, together with the group's due time.
    void RemoveGroup(uint32_t groupId);

    // What the timer does when it fires: hands the front message of every due group (due within
    // 1 ms of now) to the communicator, one per group, and re-arms the timer for the next due
    // group. Tests call it directly with a fake clock.
    void SendDueMessages();

    // The timer is armed.
    bool IsTimerActive() const { return _timerActive; }
    // The wait the timer was last armed with.
    std::chrono::milliseconds GetTimerWait() const { return _timerWait; }
    // Messages waiting in the group.
    size_t GetQueueSize(uint32_t groupId) const;

private:
    struct Entry {
        uint32_t key;
        std::unique_ptr<n2k::CanRawMessage> message;
    };
    using TimePoint = std::chrono::steady_clock::time_point;

    void _OnTimer();
    // Arms the timer for the earliest due group, or stops it when no group waits.
    void _StartNextTimer();
    void _StopTimer();
    TimePoint _Now() const;
    std::chrono::milliseconds _IntervalOf(uint32_t groupId) const;

    std::weak_ptr<ICommunicator> _communicator;
    std::shared_ptr<base::uv::Timer> _timer;
    std::unordered_map<uint32_t, std::deque<Entry>> _groupQueues;
    std::unordered_map<uint32_t, uint32_t> _groupIntervals;
    // The earliest time at which each group may send its next message.
    std::unordered_map<uint32_t, TimePoint> _nextQueueTime;
    uint32_t _defaultInterval = kDefaultIntervalMs;
    bool _timerActive = false;
    std::chrono::milliseconds _timerWait{0};
    std::shared_ptr<const base::ISystemTime> _clock;
};

}  // namespace qel::core
