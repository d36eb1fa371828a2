#include "core/api/notification_queue.h"

#include <easylogging++.h>

#include <algorithm>
#include <utility>

namespace qel::core::api {

NotificationQueues::NotificationQueues(std::string serverName, size_t maxBytesPerClient, size_t maxBytesTotal)
    : _serverName(std::move(serverName)), _maxBytesPerClient(maxBytesPerClient), _maxBytesTotal(maxBytesTotal) {}

bool NotificationQueues::_Enforce(NotificationQueue& grown) {
    if (grown._bytes > _maxBytesPerClient) {
        _Overflow(grown, _maxBytesPerClient, "for one client");
        return false;
    }
    bool kept = true;
    // Each turn empties a queue that holds something, so the walk ends.
    while (_bytes > _maxBytesTotal) {
        NotificationQueue* largest = *std::max_element(
            _queues.begin(), _queues.end(),
            [](const NotificationQueue* a, const NotificationQueue* b) { return a->_bytes < b->_bytes; });
        kept = kept && largest != &grown;
        _Overflow(*largest, _maxBytesTotal, "for all clients together");
    }
    return kept;
}

void NotificationQueues::_Overflow(NotificationQueue& queue, size_t limit, const char* bound) {
    const size_t bytes = queue._bytes;
    queue.Clear();
    // A client that never reads may open its stream again and again: one line a second, which
    // counts the others ended since the line before.
    const size_t times = _lines.Add();
    if (times == 0) {
        _lastUnlogged = queue._peer;
    } else {
        std::string more;
        if (times > 1) {
            more = "; " + std::to_string(times - 1) + " more ended since the line before, the last of " + _lastUnlogged;
        }
        LOG(WARNING) << _serverName << ": " << queue._peer << " does not read its stream: " << bytes
                     << " bytes wait for it, over the " << limit << " allowed " << bound
                     << "; the stream is ended and what waited dropped" << more;
    }
    if (queue._onOverflow) {
        queue._onOverflow();
    }
}

NotificationQueue::NotificationQueue(std::shared_ptr<NotificationQueues> shared, std::string peer)
    : _shared(shared ? std::move(shared) : std::make_shared<NotificationQueues>("gRPC API")), _peer(std::move(peer)) {
    _shared->_queues.push_back(this);
}

NotificationQueue::~NotificationQueue() {
    Clear();
    auto& queues = _shared->_queues;
    queues.erase(std::remove(queues.begin(), queues.end(), this), queues.end());
}

bool NotificationQueue::Push(google::protobuf::Any message, const NotificationItem& item, TimePoint now) {
    if (item.kind == NotificationItem::Kind::kKeepAlive && _keepAliveWaiting) {
        return false;
    }
    if (!_entries.empty() && now - _entries.front().queued >= kBehindAfter) {
        _behind = true;
    }
    const size_t cost = message.type_url().size() + message.value().size() + kEntryOverhead;
    // Where the message waits: at the back, unless it takes an outdated state's place.
    auto entry = _entries.end();
    if (item.kind == NotificationItem::Kind::kState && _behind) {
        // Behind: the item's waiting states are outdated by this one, which takes the place of the
        // oldest of them. Were it to go to the back instead, a reader that takes one message while
        // the next report changes every item would be handed the first item of each report for
        // ever, and never the others.
        auto waiting = _states.find(item.key);
        if (waiting != _states.end()) {
            std::deque<Entries::iterator> outdated = std::move(waiting->second);
            _states.erase(waiting);
            entry = outdated.front();
            outdated.pop_front();
            for (auto other : outdated) {
                _Erase(other);
            }
            _bytes -= entry->cost;
            _shared->_bytes -= entry->cost;
            entry->message = std::move(message);
            entry->cost = cost;
        }
    }
    if (entry == _entries.end()) {
        _entries.push_back(Entry{std::move(message), item.kind,
                                 item.kind == NotificationItem::Kind::kState ? item.key : "", cost, now});
        entry = std::prev(_entries.end());
    }
    if (item.kind == NotificationItem::Kind::kState) {
        _states[item.key].push_back(entry);
    } else if (item.kind == NotificationItem::Kind::kKeepAlive) {
        _keepAliveWaiting = true;
    }
    _bytes += cost;
    _shared->_bytes += cost;
    return _shared->_Enforce(*this);
}

google::protobuf::Any NotificationQueue::Pop() {
    if (_entries.empty()) {
        return {};
    }
    google::protobuf::Any front = std::move(_entries.front().message);
    _Erase(_entries.begin());
    return front;
}

void NotificationQueue::Clear() {
    _shared->_bytes -= _bytes;
    _bytes = 0;
    _entries.clear();
    _states.clear();
    _keepAliveWaiting = false;
    _behind = false;
}

void NotificationQueue::_Erase(Entries::iterator entry) {
    if (entry->kind == NotificationItem::Kind::kState) {
        // An item's states leave in their order: by Pop (the oldest of the queue), or all at once
        // after their index was taken out.
        auto states = _states.find(entry->key);
        if (states != _states.end()) {
            states->second.pop_front();
            if (states->second.empty()) {
                _states.erase(states);
            }
        }
    } else if (entry->kind == NotificationItem::Kind::kKeepAlive) {
        _keepAliveWaiting = false;
    }
    _bytes -= entry->cost;
    _shared->_bytes -= entry->cost;
    _entries.erase(entry);
    if (_entries.empty()) {
        _behind = false;  // caught up
    }
}

}  // namespace qel::core::api
