// How often each key (a peer address) may have the daemon work for it: a bucket of `burst` tokens
// per key, refilled at `perSecond`; one token per action, and a key whose bucket is empty is refused
// until it has refilled. Refilled when asked (no timer runs while nobody asks).
//
// A key's bucket outlives its connections, so a reconnect does not renew it. The books hold at most
// `maxKeys` keys: a new key past that first lets go of those whose bucket has refilled (they lose
// nothing), then of the one with the most tokens.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace qel::base {

class KeyedRate {
public:
    using Clock = std::chrono::steady_clock;

    KeyedRate(double perSecond, double burst, size_t maxKeys)
        : _perSecond(perSecond), _burst(burst), _maxKeys(maxKeys) {}

    // Takes a token of `key` at `now`; false (nothing taken) when its bucket is empty.
    bool Take(const std::string& key, Clock::time_point now = Clock::now()) {
        auto found = _buckets.find(key);
        if (found == _buckets.end()) {
            _MakeRoom(now);
            found = _buckets.emplace(key, Bucket{_burst, now}).first;
        }
        Bucket& bucket = found->second;
        _Refill(bucket, now);
        if (bucket.tokens < 1.0) {
            return false;
        }
        bucket.tokens -= 1.0;
        return true;
    }

    size_t Keys() const { return _buckets.size(); }

private:
    struct Bucket {
        double tokens;
        Clock::time_point filled;  // when tokens were last brought up to date
    };

    void _Refill(Bucket& bucket, Clock::time_point now) const {
        if (now > bucket.filled) {
            const double seconds = std::chrono::duration<double>(now - bucket.filled).count();
            bucket.tokens = std::min(_burst, bucket.tokens + seconds * _perSecond);
            bucket.filled = now;
        }
    }

    void _MakeRoom(Clock::time_point now) {
        if (_buckets.size() < _maxKeys) {
            return;
        }
        auto fullest = _buckets.end();
        for (auto it = _buckets.begin(); it != _buckets.end();) {
            _Refill(it->second, now);
            if (it->second.tokens >= _burst) {
                it = _buckets.erase(it);
                continue;
            }
            if (fullest == _buckets.end() || it->second.tokens > fullest->second.tokens) {
                fullest = it;
            }
            ++it;
        }
        if (_buckets.size() >= _maxKeys && fullest != _buckets.end()) {
            _buckets.erase(fullest);
        }
    }

    const double _perSecond;
    const double _burst;
    const size_t _maxKeys;
    std::unordered_map<std::string, Bucket> _buckets;
};

}  // namespace qel::base
