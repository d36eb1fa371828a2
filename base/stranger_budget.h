// What strangers may make a daemon do, counted in all whatever the number of addresses they use,
// and by address for fairness. Each daemon keeps one budget for each kind of work a stranger can
// start (new connections with their handshakes on every port it serves to the network; requests
// before a log-in; requests that go to every page or to the bus), and every port consults it
// before it does the work, so that no flood, from one address or from thousands, holds the daemon
// near a core.
//
// Each unit of work takes a token of the budget:
// - of its address first: a bucket of `perAddressBurst` tokens refilled at `perAddressPerSecond`
//   (an address past it is refused, and takes nothing in all);
// - then of the budget in all: a bucket of `burst` tokens refilled at `perSecond`. The upper half
//   of it is open to every address; the quarter below it only to a quiet address (one that asked
//   for work less than about once in the last kQuietWindow, counting the asks it was granted and
//   those refused for its own rate, not those the budget in all turned away); the eighth
//   below that only to an address the books do not hold (a newcomer: never seen, or let go); the
//   last eighth only to an address that has proven itself (a page or an app that has been served,
//   an administrator's right password: Prove), which may take every token. What proven addresses
//   take below their own tier comes from a reserve bounded in all (an eighth of the rate and of the
//   burst), so that an attacker who held pages long enough to prove many addresses, then floods
//   from them, cannot take the newcomers' share. So an attacker who asks
//   again and again from many addresses takes at most the upper half, one that spreads its asks
//   over thousands of addresses the quiet quarter, and a newcomer's first ask, or a peer that has
//   proven itself, still gets in. Only an attacker with more addresses than the books hold looks
//   like newcomers, and shares their eighth with them.
//
// Sockets accepted in all are bounded apart (`acceptsPerSecond`, `acceptBurst`), refused ones
// included: accepting and closing a socket costs the processor about as much whoever sent it, so a
// port that finds no accept left stops reading its listener until UntilAccept has passed (the
// kernel's backlog holds or drops what comes meanwhile) instead of accepting and closing ever faster.
//
// Proven addresses are the latest kProvenKept, each for kProvenFor after its last proof. The books
// of addresses hold at most `addressesKept`: past it, those that look like newcomers anyway (quiet,
// bucket full) are let go, then the quietest quarter. Refilled when asked: no timer runs. Safe to
// call from several threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qel::base {

class StrangerBudget {
public:
    using Clock = std::chrono::steady_clock;

    struct Policy {
        double perSecond = 64;
        double burst = 256;
        double perAddressPerSecond = 20;
        double perAddressBurst = 128;
        size_t addressesKept = 8192;
        double acceptsPerSecond = 1000;
        double acceptBurst = 500;
    };

    enum class Verdict {
        Admitted,
        AddressTooFast,  // the address asks faster than its own rate
        Busy,            // the budget in all has nothing left for this address now
    };

    static constexpr double kQuietAsks = 1;
    static constexpr std::chrono::seconds kQuietWindow{10};
    static constexpr size_t kProvenKept = 64;
    static constexpr std::chrono::minutes kProvenFor{15};

    explicit StrangerBudget(Policy policy)
        : _policy(policy), _tokens(policy.burst), _provenTokens(policy.burst / 8), _accepts(policy.acceptBurst) {}

    const Policy& Limits() const { return _policy; }

    // One unit of work for `address` at `now`.
    Verdict Take(const std::string& address, Clock::time_point now = Clock::now()) {
        std::lock_guard<std::mutex> lock(_mutex);
        _RefillAll(now);
        const bool newcomer = _addresses.count(address) == 0;
        Address& book = _Book(address, now);
        const bool quiet = book.asks < kQuietAsks;
        if (book.tokens < 1.0) {
            book.asks += 1;
            ++_refusedTooFast;
            return Verdict::AddressTooFast;
        }
        const double floor = newcomer ? _policy.burst / 8 : quiet ? _policy.burst / 4 : _policy.burst / 2;
        // Below its tier a proven address takes from the proven reserve, bounded in all: an attacker
        // who held pages long enough to prove many addresses, then floods from them, cannot take
        // the newcomers' share.
        const bool belowTier = _tokens < floor + 1.0;
        if (belowTier && (_tokens < 1.0 || _provenTokens < 1.0 || !_IsProven(address, now))) {
            // Not counted against the address: a page that connects again a second after the
            // budget turned it away stays as quiet as it was, beside a flood spread over
            // thousands of addresses that each ask now and then.
            ++_refusedBusy;
            return Verdict::Busy;
        }
        if (belowTier) {
            _provenTokens -= 1.0;
        }
        book.asks += 1;
        _tokens -= 1.0;
        book.tokens -= 1.0;
        return Verdict::Admitted;
    }

    bool Admit(const std::string& address, Clock::time_point now = Clock::now()) {
        return Take(address, now) == Verdict::Admitted;
    }

    // One socket to accept at `now`, whoever it comes from: false when the ports are to stop reading
    // their listeners for UntilAccept.
    bool TakeAccept(Clock::time_point now = Clock::now()) {
        std::lock_guard<std::mutex> lock(_mutex);
        _RefillAccepts(now);
        if (_accepts < 1.0) {
            return false;
        }
        _accepts -= 1.0;
        return true;
    }

    // How long until a socket may be accepted again (zero when one may now); at least 1 ms when not.
    Clock::duration UntilAccept(Clock::time_point now = Clock::now()) {
        std::lock_guard<std::mutex> lock(_mutex);
        _RefillAccepts(now);
        if (_accepts >= 1.0 || _policy.acceptsPerSecond <= 0) {
            return Clock::duration::zero();
        }
        const auto wait = std::chrono::duration<double>((1.0 - _accepts) / _policy.acceptsPerSecond);
        return std::max<Clock::duration>(std::chrono::ceil<Clock::duration>(wait), std::chrono::milliseconds{1});
    }

    // `address` has proven itself (see above) at `now`.
    void Prove(const std::string& address, Clock::time_point now = Clock::now()) {
        std::lock_guard<std::mutex> lock(_mutex);
        auto found = std::find_if(_proven.begin(), _proven.end(), [&](const auto& p) { return p.first == address; });
        if (found != _proven.end()) {
            _proven.erase(found);
        }
        _proven.emplace_front(address, now);
        if (_proven.size() > kProvenKept) {
            _proven.pop_back();
        }
    }

    bool Proven(const std::string& address, Clock::time_point now = Clock::now()) const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _IsProven(address, now);
    }

    // For tests and log lines.
    size_t Addresses() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _addresses.size();
    }
    double Tokens(Clock::time_point now = Clock::now()) {
        std::lock_guard<std::mutex> lock(_mutex);
        _RefillAll(now);
        return _tokens;
    }
    // Work refused since the budget was made: for its address's rate, and for the budget in all.
    uint64_t RefusedTooFast() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _refusedTooFast;
    }
    uint64_t RefusedBusy() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _refusedBusy;
    }

private:
    struct Address {
        double tokens;
        double asks = 0;  // asks, fading by half every kQuietWindow / 2
        Clock::time_point at;
    };

    // The buckets start full at the first time they are asked about (callers may run a clock of
    // their own: the budget takes its time from them).
    void _RefillAll(Clock::time_point now) {
        if (!_filled) {
            _filled = now;
        }
        if (now > *_filled) {
            const double seconds = std::chrono::duration<double>(now - *_filled).count();
            _tokens = std::min(_policy.burst, _tokens + seconds * _policy.perSecond);
            _provenTokens = std::min(_policy.burst / 8, _provenTokens + seconds * _policy.perSecond / 8);
            _filled = now;
        }
    }

    void _RefillAccepts(Clock::time_point now) {
        if (!_acceptsFilled) {
            _acceptsFilled = now;
        }
        if (now > *_acceptsFilled) {
            const double seconds = std::chrono::duration<double>(now - *_acceptsFilled).count();
            _accepts = std::min(_policy.acceptBurst, _accepts + seconds * _policy.acceptsPerSecond);
            _acceptsFilled = now;
        }
    }

    void _Update(Address& book, Clock::time_point now) const {
        if (now <= book.at) {
            return;
        }
        const double seconds = std::chrono::duration<double>(now - book.at).count();
        book.tokens = std::min(_policy.perAddressBurst, book.tokens + seconds * _policy.perAddressPerSecond);
        const double halfLife = std::chrono::duration<double>(kQuietWindow).count() / 2;
        book.asks *= std::exp2(-seconds / halfLife);
        book.at = now;
    }

    Address& _Book(const std::string& address, Clock::time_point now) {
        auto found = _addresses.find(address);
        if (found != _addresses.end()) {
            _Update(found->second, now);
            return found->second;
        }
        if (_addresses.size() >= _policy.addressesKept) {
            _Prune(now);
        }
        return _addresses.emplace(address, Address{_policy.perAddressBurst, 0, now}).first->second;
    }

    // Lets go of the addresses that look like newcomers anyway, then of the quietest quarter, so
    // that a book at its bound is pruned once every quarter of its size of new addresses.
    void _Prune(Clock::time_point now) {
        for (auto it = _addresses.begin(); it != _addresses.end();) {
            _Update(it->second, now);
            if (it->second.asks < 0.5 && it->second.tokens >= _policy.perAddressBurst) {
                it = _addresses.erase(it);
            } else {
                ++it;
            }
        }
        const size_t keep = _policy.addressesKept - std::max<size_t>(_policy.addressesKept / 4, 1);
        if (_addresses.size() <= keep) {
            return;
        }
        std::vector<double> asks;
        asks.reserve(_addresses.size());
        for (const auto& entry : _addresses) {
            asks.push_back(entry.second.asks);
        }
        const size_t drop = _addresses.size() - keep;
        std::nth_element(asks.begin(), asks.begin() + static_cast<std::ptrdiff_t>(drop - 1), asks.end());
        const double below = asks[drop - 1];
        size_t dropped = 0;
        for (auto it = _addresses.begin(); it != _addresses.end() && dropped < drop;) {
            if (it->second.asks <= below) {
                it = _addresses.erase(it);
                ++dropped;
            } else {
                ++it;
            }
        }
    }

    bool _IsProven(const std::string& address, Clock::time_point now) const {
        for (const auto& [who, when] : _proven) {
            if (who == address) {
                return now - when < kProvenFor;
            }
        }
        return false;
    }

    const Policy _policy;
    mutable std::mutex _mutex;
    double _tokens;
    double _provenTokens;  // the proven addresses' reserve below their tiers
    std::optional<Clock::time_point> _filled;
    double _accepts;
    std::optional<Clock::time_point> _acceptsFilled;
    std::unordered_map<std::string, Address> _addresses;
    std::deque<std::pair<std::string, Clock::time_point>> _proven;  // the latest first
    uint64_t _refusedTooFast = 0;
    uint64_t _refusedBusy = 0;
};

}  // namespace qel::base
