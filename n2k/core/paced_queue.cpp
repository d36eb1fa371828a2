/*
 * Holds outgoing messages in per-group queues and releases them at each group's pace. Appending an
 * entry arms the one timer; when it fires, SendDueMessages takes at most one message from each due
 * group, hands them to the communicator and arms the timer again. Queues, intervals and due times
 * are separate maps keyed by group id, and a group may have a due time without a queue. Init has
 * to come before the first Push, because only Init creates the timer.
 */
#include "n2k/core/paced_queue.h"

#include "base/uv/loop.h"
#include "base/uv/timer.h"
#include "core/icommunicator.h"

#include <easylogging++.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace qel::core {

namespace {

// A group due within this much of a firing sends in that firing.
constexpr std::chrono::milliseconds kDueTolerance{1};

}  // namespace

PacedQueue::PacedQueue(std::shared_ptr<const base::ISystemTime> clock) : _clock(std::move(clock)) {}

PacedQueue::~PacedQueue() {
    // A running handle outlives its last pointer; close it so that it never calls into a queue
    // that is gone.
    if (_timer) {
        _timer->Close();
    }
}

void PacedQueue::Init(std::weak_ptr<ICommunicator> communicator) {
    _communicator = std::move(communicator);
    // A repeated Init must close the old handle, or its callback could go on firing into this
    // queue beside the new one.
    if (_timer) {
        _timer->Close();
    }
    _timer = base::uv::Loop::GetDefault()->Resource<base::uv::Timer>();
    if (_timer) {
        _timer->OnTimer([this] { _OnTimer(); });
    }
    _timerActive = false;
}

void PacedQueue::SetGroupInterval(uint32_t groupId, uint32_t intervalMs) {
    // A due time already set stays as it is; the new interval counts from the next due time
    // computed.
    _groupIntervals[groupId] = intervalMs;
}

void PacedQueue::Push(uint32_t groupId, uint32_t key, std::unique_ptr<n2k::CanRawMessage> message) {
    if (!message) {
        return;
    }
    std::deque<Entry>& queue = _groupQueues[groupId];
    const auto waiting =
        std::find_if(queue.begin(), queue.end(), [key](const Entry& entry) { return entry.key == key; });
    if (waiting != queue.end()) {
        waiting->message = std::move(message);
        return;
    }
    queue.push_back(Entry{key, std::move(message)});
    // With a 250 ms interval and the last send at 0, a push at 100 waits until 250, while one at
    // 400 finds its due time past and arms a wait of 0.
    if (_nextQueueTime.find(groupId) == _nextQueueTime.end()) {
        _nextQueueTime[groupId] = _Now() + _IntervalOf(groupId);
    }
    _StartNextTimer();
}

void PacedQueue::RemoveGroup(uint32_t groupId) {
    _groupQueues.erase(groupId);
    _nextQueueTime.erase(groupId);
    // While other groups wait, the timer keeps its setting; a firing meant for the removed group
    // just arms it for the next one.
    if (_groupQueues.empty() && _timerActive) {
        _StopTimer();
    }
}

void PacedQueue::SendDueMessages() {
    const TimePoint now = _Now();
    // The messages are taken out first and handed over afterwards, so that whatever the
    // communicator does with them cannot disturb the walk over the groups.
    std::vector<std::unique_ptr<n2k::CanRawMessage>> due;
    if (const std::shared_ptr<ICommunicator> communicator = _communicator.lock()) {
        for (auto& [groupId, queue] : _groupQueues) {
            if (queue.empty()) {
                continue;
            }
            TimePoint& next = _nextQueueTime[groupId];  // a group without a time counts as due
            // The timer's wait is cut to whole milliseconds, so a group due in 10.7 ms arms 10 ms
            // and may still have 0.7 ms left at the firing.
            if (next > now + kDueTolerance) {
                continue;
            }
            due.push_back(std::move(queue.front().message));
            queue.pop_front();
            // Counting from now keeps the full gap after a late firing: due at 100 but sent at 130
            // with a 100 ms interval gives 230, not 200.
            next = now + _IntervalOf(groupId);
        }
        for (std::unique_ptr<n2k::CanRawMessage>& message : due) {
            communicator->SendRawMessage(std::move(message));
        }
    }
    _StartNextTimer();
}

size_t PacedQueue::GetQueueSize(uint32_t groupId) const {
    const auto it = _groupQueues.find(groupId);
    return it == _groupQueues.end() ? 0 : it->second.size();
}

void PacedQueue::_OnTimer() {
    SendDueMessages();
}

void PacedQueue::_StartNextTimer() {
    const TimePoint now = _Now();
    uint64_t smallestWait = std::numeric_limits<uint32_t>::max();
    bool seen = false;
    for (auto it = _groupQueues.begin(); it != _groupQueues.end();) {
        if (it->second.empty()) {
            it = _groupQueues.erase(it);  // its due time stays
            continue;
        }
        const auto next = _nextQueueTime.find(it->first);
        if (next == _nextQueueTime.end()) {
            LOG(ERROR) << "PacedQueue: GroupId " << it->first << " was not found in _nextQueueTime.";
        } else {
            // A past due time gives 0, since a negative difference cast to unsigned would become a
            // huge wait.
            const uint64_t wait =
                next->second <= now
                    ? 0
                    : static_cast<uint64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(next->second - now).count());
            smallestWait = std::min(smallestWait, wait);
            seen = true;
        }
        ++it;
    }

    if (!seen || _groupQueues.empty()) {
        _StopTimer();
        return;
    }
    _timerWait = std::chrono::milliseconds(smallestWait);
    if (_timer) {
        const int result = _timer->Start(_timerWait);
        if (result != 0) {
            LOG(ERROR) << "PacedQueue: timer could not be started: " << uv_strerror(result);
        }
    }
    _timerActive = true;
}

void PacedQueue::_StopTimer() {
    if (_timer) {
        _timer->Stop();
    }
    _timerActive = false;
}

PacedQueue::TimePoint PacedQueue::_Now() const {
    return _clock ? _clock->Now() : std::chrono::steady_clock::now();
}

std::chrono::milliseconds PacedQueue::_IntervalOf(uint32_t groupId) const {
    const auto it = _groupIntervals.find(groupId);
    return std::chrono::milliseconds(it == _groupIntervals.end() ? _defaultInterval : it->second);
}

}  // namespace qel::core
