#include "core/api/peer_ledger.h"

#include <algorithm>
#include <cmath>

#include "core/api/http2_frame_check.h"

namespace qel::core::api {

void PeerLedger::_Update(Account& debt, Clock::time_point now) {
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - debt.at).count());
    debt.owed = std::max(0.0, debt.owed - elapsed * Http2FrameCheck::kNewStreamsPerSecond);
    debt.at = std::max(debt.at, now);
}

PeerLedger::Account& PeerLedger::_Account(const std::string& address, Clock::time_point now) {
    auto found = _debts.find(address);
    if (found == _debts.end()) {
        if (_debts.size() >= kAddresses) {
            _Prune(now);
        }
        found = _debts.emplace(address, Account{0, now}).first;
    }
    _Update(found->second, now);
    return found->second;
}

void PeerLedger::_Prune(Clock::time_point now) {
    auto least = _debts.end();
    for (auto it = _debts.begin(); it != _debts.end();) {
        _Update(it->second, now);
        if (it->second.owed == 0) {
            it = _debts.erase(it);
            continue;
        }
        if (least == _debts.end() || it->second.owed < least->second.owed) {
            least = it;
        }
        ++it;
    }
    if (_debts.size() >= kAddresses && least != _debts.end()) {
        _debts.erase(least);
    }
}

bool PeerLedger::Connect(const std::string& address, Clock::time_point now) { return _connections.Take(address, now); }

uint32_t PeerLedger::NewStreamTokens(const std::string& address, Clock::time_point now) {
    auto found = _debts.find(address);
    if (found == _debts.end()) {
        return Http2FrameCheck::kNewStreamBurst;
    }
    Account& debt = found->second;
    _Update(debt, now);
    const double taken = std::min<double>(debt.owed, Http2FrameCheck::kNewStreamBurst);
    debt.owed -= taken;
    return static_cast<uint32_t>(std::lround(Http2FrameCheck::kNewStreamBurst - taken));
}

void PeerLedger::Closed(const std::string& address, uint32_t spent, Clock::time_point now) {
    if (spent > 0) {
        _Account(address, now).owed += spent;
    }
}

double PeerLedger::Debt(const std::string& address, Clock::time_point now) const {
    auto found = _debts.find(address);
    if (found == _debts.end()) {
        return 0;
    }
    Account debt = found->second;
    _Update(debt, now);
    return debt.owed;
}

}  // namespace qel::core::api
