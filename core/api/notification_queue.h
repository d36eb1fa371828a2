// The messages that wait for one gRPC client's stream, and the bounds on what the clients of one end
// point may hold waiting together.
//
// A peer that never reads its stream (an HTTP/2 stream window of 0) leaves the stream's write
// unfinished for ever, and every message for it waits here. Two rules keep that finite:
//
// - States replace older states of the same item. A reader is behind from when the oldest message
//   of its queue has waited kBehindAfter until it has emptied the queue. Meanwhile a newer state of
//   an item (a channel, an alert, the settings) takes the place of every state of that item still
//   waiting, where the oldest of them waits: the reader gets the latest state of each item, each
//   item in its turn however often the others change, and a queue of states holds one entry for
//   each item that changed since (besides what waited before it fell behind). A reader that keeps
//   up gets every state in order, also one that never quite empties its queue (a slow box, a burst
//   the core hands over in one pass) as long as nothing waits that long. One keep-alive waiting is
//   enough: another is dropped while one waits.
// - Bytes. A queue may hold kMaxBytesPerClient, the queues of one end point together
//   kMaxBytesTotal (the messages' encoded size and kEntryOverhead for each). A queue that passes
//   its bound, or the largest queue when all of them together pass theirs, is emptied and its owner
//   is told (it ends the client's stream with RESOURCE_EXHAUSTED); one line a second says so,
//   counting the others.
//
// Loop thread only: the queues, their shared bounds and the callbacks run without locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <google/protobuf/any.pb.h>

#include "base/log_throttle.h"

namespace qel::core::api {

// What a queued message is to its queue.
struct NotificationItem {
    enum class Kind {
        kOther,      // always queued
        kKeepAlive,  // dropped while another keep-alive waits
        kState,      // the state of the item `key`; replaces the item's waiting states while behind
    };
    Kind kind = Kind::kOther;
    std::string key;

    static NotificationItem KeepAlive() { return {Kind::kKeepAlive, {}}; }
    static NotificationItem State(std::string key) { return {Kind::kState, std::move(key)}; }
};

class NotificationQueue;

// The bounds shared by the queues of one end point's clients, and their total.
class NotificationQueues {
public:
    static constexpr size_t kMaxBytesPerClient = 4 * 1024 * 1024;
    static constexpr size_t kMaxBytesTotal = 16 * 1024 * 1024;
    static constexpr std::chrono::seconds kLogInterval{1};

    // `serverName` begins the log lines.
    explicit NotificationQueues(std::string serverName, size_t maxBytesPerClient = kMaxBytesPerClient,
                                size_t maxBytesTotal = kMaxBytesTotal);
    NotificationQueues(const NotificationQueues&) = delete;
    NotificationQueues& operator=(const NotificationQueues&) = delete;

    // What all queues hold together.
    size_t Bytes() const { return _bytes; }
    size_t QueueCount() const { return _queues.size(); }

private:
    friend class NotificationQueue;

    // Called after `grown` took a message: empties the queues that pass a bound. Whether `grown`
    // kept what it holds.
    bool _Enforce(NotificationQueue& grown);
    // Empties the queue, says so (throttled) and tells its owner.
    void _Overflow(NotificationQueue& queue, size_t limit, const char* bound);

    std::string _serverName;
    size_t _maxBytesPerClient;
    size_t _maxBytesTotal;
    size_t _bytes = 0;
    std::vector<NotificationQueue*> _queues;
    base::LogThrottle _lines{kLogInterval};
    std::string _lastUnlogged;
};

class NotificationQueue {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A queue whose oldest message has waited this long is behind until it is empty: states replace
    // older ones.
    static constexpr std::chrono::seconds kBehindAfter{5};
    // What one entry costs besides its message: the entry, its list node and its index.
    static constexpr size_t kEntryOverhead = 128;

    // Counted in `shared` (a set of bounds of its own when none is given); `peer` names the client
    // in the log lines.
    NotificationQueue(std::shared_ptr<NotificationQueues> shared, std::string peer);
    ~NotificationQueue();
    NotificationQueue(const NotificationQueue&) = delete;
    NotificationQueue& operator=(const NotificationQueue&) = delete;

    // Called after the queue was emptied for passing a bound.
    void SetOnOverflow(std::function<void()> onOverflow) { _onOverflow = std::move(onOverflow); }

    // Queues the message at `now` as `item` says. False when it is not waiting now: a keep-alive
    // while another waits, or a message that took the queue past a bound (the queue was emptied).
    bool Push(google::protobuf::Any message, const NotificationItem& item, TimePoint now);
    bool Empty() const { return _entries.empty(); }
    size_t Size() const { return _entries.size(); }
    size_t Bytes() const { return _bytes; }
    // Removes and returns the oldest message; an empty message when none waits.
    google::protobuf::Any Pop();
    void Clear();

private:
    friend class NotificationQueues;

    struct Entry {
        google::protobuf::Any message;
        NotificationItem::Kind kind;
        std::string key;
        size_t cost;
        TimePoint queued;
    };
    using Entries = std::list<Entry>;

    void _Erase(Entries::iterator entry);

    std::shared_ptr<NotificationQueues> _shared;
    std::string _peer;
    std::function<void()> _onOverflow;
    Entries _entries;
    // The waiting states of each item, oldest first.
    std::unordered_map<std::string, std::deque<Entries::iterator>> _states;
    bool _keepAliveWaiting = false;
    bool _behind = false;
    size_t _bytes = 0;
};

}  // namespace qel::core::api
