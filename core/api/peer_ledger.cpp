#include "core/api/peer_ledger.h"

#include <algorithm>
#include <cmath>

#include "core/api/http2_frame_check.h"

namespace qel::core::api {

void PeerLedger::_Update(Entry& entry, Clock::time_point now) {
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - entry.at).count());
    entry.debt = std::max(0.0, entry.debt - elapsed * Http2FrameCheck::kNewStreamsPerSecond);
    entry.connections = std::min<double>(kConnectionBurst, entry.connections + elapsed * kConnectionsPerSecond);
    entry.at = std::max(entry.at, now);
}

PeerLedger::Entry& PeerLedger::_Entry(const std::string& address, Clock::time_point now) {
    auto found = _entries.find(address);
    if (found == _entries.end()) {
        if (_entries.size() >= kAddresses) {
            _Prune(now);
        }
        found = _entries.emplace(address, Entry{}).first;
        found->second.at = now;
    }
    _Update(found->second, now);
    return found->second;
}

void PeerLedger::_Prune(Clock::time_point now) {
    auto least = _entries.end();
    for (auto it = _entries.begin(); it != _entries.end();) {
        _Update(it->second, now);
        if (it->second.debt == 0 && it->second.connections >= kConnectionBurst) {
            it = _entries.erase(it);
            continue;
        }
        if (least == _entries.end() || it->second.debt < least->second.debt) {
            least = it;
        }
        ++it;
    }
    if (_entries.size() >= kAddresses && least != _entries.end()) {
        _entries.erase(least);
    }
}

bool PeerLedger::Connect(const std::string& address, Clock::time_point now) {
    Entry& entry = _Entry(address, now);
    if (entry.connections < 1) {
        return false;
    }
    entry.connections -= 1;
    return true;
}

uint32_t PeerLedger::NewStreamTokens(const std::string& address, Clock::time_point now) {
    Entry& entry = _Entry(address, now);
    const double taken = std::min<double>(entry.debt, Http2FrameCheck::kNewStreamBurst);
    entry.debt -= taken;
    return static_cast<uint32_t>(std::lround(Http2FrameCheck::kNewStreamBurst - taken));
}

void PeerLedger::Closed(const std::string& address, uint32_t spent, Clock::time_point now) {
    if (spent > 0) {
        _Entry(address, now).debt += spent;
    }
}

double PeerLedger::Debt(const std::string& address, Clock::time_point now) const {
    auto found = _entries.find(address);
    if (found == _entries.end()) {
        return 0;
    }
    Entry entry = found->second;
    _Update(entry, now);
    return entry.debt;
}

}  // namespace qel::core::api
