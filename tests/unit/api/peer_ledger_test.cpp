// The gate's books per client address: what a connection used up stays with its address, and
// how fast an address may open connections.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/api/http2_frame_check.h"
#include "core/api/peer_ledger.h"

namespace qel::test::peer_ledger_test {
namespace {

using core::api::Http2FrameCheck;
using core::api::PeerLedger;
using std::chrono::milliseconds;

const auto kStart = PeerLedger::Clock::time_point{} + std::chrono::hours{1};
constexpr uint32_t kBurst = Http2FrameCheck::kNewStreamBurst;

TEST(PeerLedger, WhatAConnectionUsedUpPassesToTheNextOfItsAddressAndIsPaidOffAtTheRefillRate) {
    struct Case {
        const char* name;
        uint32_t spent;         // by the first connection
        milliseconds after;     // until the next connection
        uint32_t nextTokens;    // what the next one starts with
        double debtLeft;        // what the address still owes after it took its share
    };
    const double perMs = Http2FrameCheck::kNewStreamsPerSecond / 1000.0;
    const Case cases[] = {
        {"nothing spent", 0, milliseconds{0}, kBurst, 0},
        {"a few spent, at once", 10, milliseconds{0}, kBurst - 10, 0},
        {"all spent, at once", kBurst, milliseconds{0}, 0, 0},
        {"twice the burst, at once", 2 * kBurst, milliseconds{0}, 0, kBurst},
        {"all spent, a second later", kBurst, milliseconds{1000}, Http2FrameCheck::kNewStreamsPerSecond, 0},
        {"all spent, paid off", kBurst, milliseconds{static_cast<int>(kBurst / perMs)}, kBurst, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerLedger ledger;
        ASSERT_TRUE(ledger.Connect("10.0.0.1", kStart));
        EXPECT_EQ(ledger.NewStreamTokens("10.0.0.1", kStart), kBurst) << "a new address owes nothing";
        ledger.Closed("10.0.0.1", c.spent, kStart);
        const auto next = kStart + c.after;
        EXPECT_EQ(ledger.NewStreamTokens("10.0.0.2", next), kBurst) << "another address owes nothing";
        EXPECT_EQ(ledger.NewStreamTokens("10.0.0.1", next), c.nextTokens);
        EXPECT_NEAR(ledger.Debt("10.0.0.1", next), c.debtLeft, 0.01);
    }
}

TEST(PeerLedger, AnAddressOpensABurstOfConnectionsThenTenASecond) {
    PeerLedger ledger;
    for (uint32_t i = 0; i < PeerLedger::kConnectionBurst; ++i) {
        ASSERT_TRUE(ledger.Connect("10.0.0.1", kStart)) << i;
    }
    EXPECT_FALSE(ledger.Connect("10.0.0.1", kStart));
    EXPECT_TRUE(ledger.Connect("10.0.0.2", kStart)) << "another address has its own";
    const auto tenth = kStart + milliseconds{1000 / PeerLedger::kConnectionsPerSecond};
    EXPECT_TRUE(ledger.Connect("10.0.0.1", tenth));
    EXPECT_FALSE(ledger.Connect("10.0.0.1", tenth));
    // Refused attempts earn nothing: an address that keeps trying gets the rate, no more.
    int admitted = 0;
    for (int ms = 1; ms <= 10000; ++ms) {
        admitted += ledger.Connect("10.0.0.1", tenth + milliseconds{ms}) ? 1 : 0;
    }
    EXPECT_EQ(admitted, 10 * static_cast<int>(PeerLedger::kConnectionsPerSecond));
}

TEST(PeerLedger, AddressesAreForgottenOnceSquareAndAtMostABoundAreKept) {
    PeerLedger ledger;
    for (size_t i = 0; i < 3 * PeerLedger::kAddresses; ++i) {
        const std::string address = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        ledger.Connect(address, kStart);
        ledger.Closed(address, i == 0 ? 5 * kBurst : 1, kStart);
    }
    EXPECT_LE(ledger.Addresses(), PeerLedger::kAddresses);
    EXPECT_GT(ledger.Debt("10.1.0.0", kStart), 4.0 * kBurst) << "the address that owes the most is kept";
    // An hour later everyone is square: the next newcomer to owe clears the books.
    ledger.Closed("10.2.0.0", 1, kStart + std::chrono::hours{1});
    ledger.Closed("10.2.0.1", 1, kStart + std::chrono::hours{1});
    EXPECT_EQ(ledger.Addresses(), 2u);
}

}  // namespace
}  // namespace qel::test::peer_ledger_test
