// One admission rule for every pool that strangers can fill (connections, handshakes in progress,
// waiting transfers): when the pool is full, the holder with the most entries gives way, and what
// has proven itself gives way last.
//
// Each entry belongs to a key (a peer address, a bus address) and may or may not be evictable (a
// page not logged in yet may be closed to make room; a logged-in page or a transfer in progress may
// not). Each has a standing: what it has proven (kNewcomer: nothing yet; kProven or more: served
// for a while, a client key accepted...). A key's weight is what it holds, where each of its
// first kProvenAllowance proven entries weighs a fraction (1 / (kProvenAllowance + 1)) of an
// entry that has proven nothing: an app with its stream and its calls' connection, a device with a
// few pages open, holds less than any stranger holding one entry that has proven nothing, and a
// key holding more proven entries than that weighs in full for the rest.
//
// A newcomer is admitted while the pool has room. When it is full, the key of the greatest weight
// among those that have an evictable entry and weigh more than the newcomer's key gives way: its
// first evictable entry (lowest standing, then oldest) is named for eviction and the newcomer is
// admitted in its place. Among keys weighing as much, the one whose first such entry comes first
// gives way. So a key that weighs less than the heaviest holder is never refused, and its entries
// are never taken while a heavier one has one to give; where every key holds entries that have
// proven nothing, weight is the number of entries. A newcomer whose key already weighs the most
// (or when nothing may be evicted) is refused. An optional ceiling bounds one key's entries
// whatever the room.
//
// The pool only keeps the books: the caller closes the entry named for eviction (and removes it, at
// once or once it is gone; it no longer counts either way). Pools here hold at most a few hundred
// entries, so a full pool's admission looks over the keys in a plain pass.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

namespace qel::base {

template <typename Key, typename Id, typename KeyHash = std::hash<Key>, typename IdHash = std::hash<Id>>
class FairPool {
public:
    struct Admission {
        bool admitted = false;
        std::optional<Id> evicted;  // admitted in its place: the caller closes it
        explicit operator bool() const { return admitted; }
    };

    // capacity: most entries in all; perKeyCeiling: most entries of one key (0: no ceiling).
    explicit FairPool(size_t capacity, size_t perKeyCeiling = 0)
        : _capacity(capacity), _perKeyCeiling(perKeyCeiling) {}

    // The standing of an entry that has proven nothing yet, and the least standing of one that has
    // proven itself.
    static constexpr int kNewcomer = 1;
    static constexpr int kProven = 3;
    // Proven entries of one key that weigh a fraction of an entry each.
    static constexpr size_t kProvenAllowance = 4;

    // Admits entry `id` of `key` (an id already held is refused).
    Admission Admit(const Key& key, const Id& id, bool evictable, int standing = kNewcomer) {
        Admission result;
        if (_entries.count(id) != 0 || _capacity == 0) {
            return result;
        }
        auto holder = _keys.find(key);
        const size_t held = holder == _keys.end() ? 0 : holder->second.count;
        if (_perKeyCeiling != 0 && held >= _perKeyCeiling) {
            return result;
        }
        if (_entries.size() >= _capacity) {
            auto victim = _Victim(holder == _keys.end() ? 0 : _Weight(holder->second));
            if (!victim) {
                return result;
            }
            result.evicted = *victim;
            Remove(*victim);
        }
        _Insert(key, id, evictable, standing);
        result.admitted = true;
        return result;
    }

    // An entry that becomes evictable, or stops being so (a page that logs in).
    void SetEvictable(const Id& id, bool evictable) {
        auto it = _entries.find(id);
        if (it == _entries.end() || it->second.evictable == evictable) {
            return;
        }
        auto& holder = _keys[it->second.key];
        const Rank rank{it->second.standing, it->second.sequence};
        if (evictable) {
            holder.evictable.emplace(rank, id);
        } else {
            holder.evictable.erase(rank);
        }
        it->second.evictable = evictable;
    }

    // What an entry has proven changes (see above); unknown ids are ignored.
    void SetStanding(const Id& id, int standing) {
        auto it = _entries.find(id);
        if (it == _entries.end() || it->second.standing == standing) {
            return;
        }
        auto& holder = _keys[it->second.key];
        if (it->second.evictable) {
            holder.evictable.erase(Rank{it->second.standing, it->second.sequence});
            holder.evictable.emplace(Rank{standing, it->second.sequence}, id);
        }
        holder.proven += (standing >= kProven) - (it->second.standing >= kProven);
        it->second.standing = standing;
    }

    // The standing of an entry; kNewcomer for an unknown id.
    int Standing(const Id& id) const {
        auto it = _entries.find(id);
        return it == _entries.end() ? kNewcomer : it->second.standing;
    }

    // Forgets an entry (closed, finished); unknown ids are ignored.
    void Remove(const Id& id) {
        auto it = _entries.find(id);
        if (it == _entries.end()) {
            return;
        }
        auto holder = _keys.find(it->second.key);
        holder->second.evictable.erase(Rank{it->second.standing, it->second.sequence});
        holder->second.proven -= it->second.standing >= kProven;
        if (--holder->second.count == 0) {
            _keys.erase(holder);
        }
        _entries.erase(it);
    }

    bool Contains(const Id& id) const { return _entries.count(id) != 0; }
    size_t Size() const { return _entries.size(); }
    size_t Capacity() const { return _capacity; }
    bool Full() const { return _entries.size() >= _capacity; }
    size_t Count(const Key& key) const {
        auto it = _keys.find(key);
        return it == _keys.end() ? 0 : it->second.count;
    }
    // How many keys hold entries.
    size_t Keys() const { return _keys.size(); }

private:
    // The order in which a holder's evictable entries give way: lowest standing first, then oldest.
    using Rank = std::pair<int, uint64_t>;
    struct Entry {
        Key key;
        uint64_t sequence;
        bool evictable;
        int standing;
    };
    struct Holder {
        size_t count = 0;
        size_t proven = 0;  // entries of standing kProven or more
        std::map<Rank, Id> evictable;
    };

    // What a holder weighs, in fractions of an entry that has proven nothing.
    static size_t _Weight(const Holder& holder) {
        const size_t light = std::min(holder.proven, kProvenAllowance);
        return (holder.count - light) * (kProvenAllowance + 1) + light;
    }

    void _Insert(const Key& key, const Id& id, bool evictable, int standing) {
        const uint64_t sequence = _nextSequence++;
        _entries.emplace(id, Entry{key, sequence, evictable, standing});
        auto& holder = _keys[key];
        ++holder.count;
        holder.proven += standing >= kProven;
        if (evictable) {
            holder.evictable.emplace(Rank{standing, sequence}, id);
        }
    }

    // The first evictable entry (lowest standing, then oldest) of the heaviest holder that weighs
    // more than `weight`; among holders weighing as much, the one whose first such entry comes first.
    std::optional<Id> _Victim(size_t weight) const {
        const Holder* heaviest = nullptr;
        size_t heaviestWeight = 0;
        for (const auto& [key, holder] : _keys) {
            const size_t w = _Weight(holder);
            if (holder.evictable.empty() || w <= weight) {
                continue;
            }
            if (heaviest == nullptr || w > heaviestWeight ||
                (w == heaviestWeight && holder.evictable.begin()->first < heaviest->evictable.begin()->first)) {
                heaviest = &holder;
                heaviestWeight = w;
            }
        }
        if (heaviest == nullptr) {
            return std::nullopt;
        }
        return heaviest->evictable.begin()->second;
    }

    size_t _capacity;
    size_t _perKeyCeiling;
    uint64_t _nextSequence = 0;
    std::unordered_map<Id, Entry, IdHash> _entries;
    std::unordered_map<Key, Holder, KeyHash> _keys;
};

}  // namespace qel::base
