// What each client address has used up of the gRPC gate's allowances, kept across its
// connections: closing a connection and opening another renews nothing.
//
// - Connections: an address opens kConnectionBurst at once (h2load opens its hundred together),
//   then kConnectionsPerSecond; a connection beyond that is closed as soon as it is accepted,
//   before gRPC sees it.
// - New streams: each connection has its own bucket of new-stream tokens (Http2FrameCheck), but
//   what a connection used up when it closed is the address's debt, paid off at the rate the
//   bucket refills. The next connection of the address takes on that debt: it starts with the
//   burst less the debt (and, with less than half the burst, no grace before the settings).
//
// Each book keeps at most kAddresses: an address is forgotten once it owes nothing (and once it has
// its whole connection burst back); beyond that, the one that owes least (or has the most
// connections left) is forgotten.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/keyed_rate.h"

namespace qel::core::api {

class PeerLedger {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr uint32_t kConnectionBurst = 128;
    static constexpr uint32_t kConnectionsPerSecond = 10;
    static constexpr size_t kAddresses = 1024;

    // A new connection of `address` at `now`: false when the address opens them faster than allowed.
    bool Connect(const std::string& address, Clock::time_point now);
    // The new-stream tokens the new connection of `address` starts with; it takes on what the
    // address owes.
    uint32_t NewStreamTokens(const std::string& address, Clock::time_point now);
    // A connection of `address` closed, having used up `spent` new-stream tokens.
    void Closed(const std::string& address, uint32_t spent, Clock::time_point now);

    // What `address` owes at `now` (for tests).
    double Debt(const std::string& address, Clock::time_point now) const;
    // The addresses that owe something.
    size_t Addresses() const { return _debts.size(); }

private:
    struct Account {
        double owed = 0;
        Clock::time_point at;  // when it was last brought up to date
    };
    Account& _Account(const std::string& address, Clock::time_point now);
    static void _Update(Account& debt, Clock::time_point now);
    void _Prune(Clock::time_point now);

    base::KeyedRate _connections{kConnectionsPerSecond, kConnectionBurst, kAddresses};
    std::unordered_map<std::string, Account> _debts;
};

}  // namespace qel::core::api
