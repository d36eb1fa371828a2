// The address claim as a table of (time, input, expected claims and state) rows run against the
// state machine, which is given the time with every input, plus the NAME codec.
#include "n2k/address_claim_state_machine.h"
#include "n2k/iso_name.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::n2k {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using State = AddressClaimState;

constexpr uint64_t kOwn = 0x80C2320FFE012345ULL;
constexpr uint64_t kLower = kOwn - 1;
constexpr uint64_t kHigher = kOwn + 1;

enum class Input {
    Tick,       // the periodic step
    Claim,      // another node's claim: source, NAME value
    Commanded,  // commanded address: new address, NAME value
    SentAt,     // the send path stamps the claim time with the row's time
    LinkDown,
};

struct Row {
    nanoseconds at;
    Input input;
    uint8_t address = 0;  // Claim: the claimant's source; Commanded: the new address
    uint64_t name = 0;
    std::vector<uint8_t> claims;  // addresses claimed by this row's output
    State state;
    uint8_t ownAddress;
    bool claimed;
};

constexpr nanoseconds Ms(int64_t ms) {
    return milliseconds(ms);
}

class AddressClaimTest : public ::testing::Test {
protected:
    using TimePoint = AddressClaimStateMachine::TimePoint;

    static TimePoint At(nanoseconds offset) { return TimePoint(std::chrono::hours(1)) + offset; }

    void Run(const std::vector<Row>& rows) {
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            SCOPED_TRACE("row " + std::to_string(i) + " at " + std::to_string(row.at.count()) + " ns");
            AddressClaimStateMachine::Output output;
            switch (row.input) {
                case Input::Tick:
                    output = machine.Update(At(row.at));
                    break;
                case Input::Claim:
                    output = machine.OnAddressClaim(row.address, row.name, kOwn, At(row.at));
                    break;
                case Input::Commanded:
                    output = machine.OnCommandedAddress(35, row.address, row.name, kOwn, At(row.at));
                    break;
                case Input::SentAt:
                    machine.GetClaimTime()->Set(At(row.at));
                    break;
                case Input::LinkDown:
                    machine.OnLinkDown();
                    break;
            }
            EXPECT_EQ(output.claims, row.claims);
            EXPECT_EQ(AddressClaimStateName(machine.GetState()), std::string(AddressClaimStateName(row.state)));
            EXPECT_EQ(machine.GetAddress(), row.ownAddress);
            EXPECT_EQ(machine.IsClaimed(), row.claimed);
        }
    }

    // Claims address 0 on a quiet bus, from t = 0 to t = 260 ms.
    static std::vector<Row> ClaimZero() {
        return {
            {Ms(0), Input::Tick, 0, 0, {0}, State::WaitFor250msOrCanrx, 0, false},
            {Ms(260), Input::Tick, 0, 0, {0}, State::AddressClaimedSuccessfully, 0, true},
        };
    }

    AddressClaimStateMachine machine;
};

TEST_F(AddressClaimTest, QuietBusClaimsAddressZeroTwiceMoreThan250msApart) {
    Run({
        {Ms(0), Input::Tick, 0, 0, {0}, State::WaitFor250msOrCanrx, 0, false},
        {Ms(20), Input::Tick, 0, 0, {}, State::WaitFor250msOrCanrx, 0, false},
        {Ms(250), Input::Tick, 0, 0, {}, State::WaitFor250msOrCanrx, 0, false},  // exactly 250 ms: still waiting
        {Ms(250) + nanoseconds(1), Input::Tick, 0, 0, {0}, State::AddressClaimedSuccessfully, 0, true},
        {Ms(270), Input::Tick, 0, 0, {}, State::AddressClaimedSuccessfully, 0, true},
        {Ms(5000), Input::Tick, 0, 0, {}, State::AddressClaimedSuccessfully, 0, true},
    });
    EXPECT_EQ(machine.GetLastGoodAddress(), 0);
}

TEST_F(AddressClaimTest, WaitRunsFromTheMomentTheClaimLeftTheSendQueue) {
    Run({
        {Ms(0), Input::Tick, 0, 0, {0}, State::WaitFor250msOrCanrx, 0, false},
        {Ms(100), Input::SentAt, 0, 0, {}, State::WaitFor250msOrCanrx, 0, false},
        {Ms(300), Input::Tick, 0, 0, {}, State::WaitFor250msOrCanrx, 0, false},
        {Ms(351), Input::Tick, 0, 0, {0}, State::AddressClaimedSuccessfully, 0, true},
    });
}

TEST_F(AddressClaimTest, CompetingClaimsDuringTheWait) {
    Run({
        {Ms(0), Input::Tick, 0, 0, {0}, State::WaitFor250msOrCanrx, 0, false},
        // Another address: only logged.
        {Ms(10), Input::Claim, 7, kLower, {}, State::WaitFor250msOrCanrx, 0, false},
        // A higher NAME for the own address: defended at once, and the wait starts again.
        {Ms(100), Input::Claim, 0, kHigher, {0}, State::WaitFor250msOrCanrx, 0, false},
        {Ms(300), Input::Tick, 0, 0, {}, State::WaitFor250msOrCanrx, 0, false},
        // A lower NAME: the address is given up and the next one claimed on the next step.
        {Ms(320), Input::Claim, 0, kLower, {}, State::AddressAlreadyClaimedCalculateNewAddress, 0, false},
        {Ms(340), Input::Tick, 0, 0, {1}, State::WaitFor250msOrCanrx, 1, false},
        // An equal NAME counts as lost too.
        {Ms(360), Input::Claim, 1, kOwn, {}, State::AddressAlreadyClaimedCalculateNewAddress, 1, false},
        {Ms(380), Input::Tick, 0, 0, {2}, State::WaitFor250msOrCanrx, 2, false},
        {Ms(631), Input::Tick, 0, 0, {2}, State::AddressClaimedSuccessfully, 2, true},
    });
    EXPECT_EQ(machine.GetLastGoodAddress(), 2);
}

TEST_F(AddressClaimTest, ClaimedAddressIsDefendedAndLostAgain) {
    std::vector<Row> rows = ClaimZero();
    rows.insert(rows.end(), {
        {Ms(400), Input::Claim, 0, kHigher, {0}, State::AddressClaimedSuccessfully, 0, true},
        {Ms(420), Input::Tick, 0, 0, {}, State::AddressClaimedSuccessfully, 0, true},
        {Ms(500), Input::Claim, 0, kLower, {}, State::AddressAlreadyClaimedCalculateNewAddress, 0, false},
        {Ms(520), Input::Tick, 0, 0, {1}, State::WaitFor250msOrCanrx, 1, false},
    });
    Run(rows);
}

TEST_F(AddressClaimTest, CommandedAddressIsObeyedOnlyWhenItApplies) {
    std::vector<Row> rows = ClaimZero();
    rows.insert(rows.end(), {
        {Ms(300), Input::Commanded, 17, kHigher, {}, State::AddressClaimedSuccessfully, 0, true},  // other NAME
        {Ms(300), Input::Commanded, 252, kOwn, {}, State::AddressClaimedSuccessfully, 0, true},
        {Ms(300), Input::Commanded, 255, kOwn, {}, State::AddressClaimedSuccessfully, 0, true},
        // Claimed at once, again by the next step, and a third time once the wait is over.
        {Ms(400), Input::Commanded, 17, kOwn, {17}, State::Idle, 17, false},
        {Ms(420), Input::Tick, 0, 0, {17}, State::WaitFor250msOrCanrx, 17, false},
        // Not claimed meanwhile: a further command is ignored.
        {Ms(430), Input::Commanded, 40, kOwn, {}, State::WaitFor250msOrCanrx, 17, false},
        {Ms(671), Input::Tick, 0, 0, {17}, State::AddressClaimedSuccessfully, 17, true},
    });
    Run(rows);
    // The commanded address becomes the last good one only by its own success.
    EXPECT_EQ(machine.GetLastGoodAddress(), 17);
}

TEST_F(AddressClaimTest, SearchGoesFrom250To251ToZeroAndFailsAtTheLastGoodAddress) {
    Run({
        {Ms(0), Input::Tick, 0, 0, {0}, State::WaitFor250msOrCanrx, 0, false},
        {Ms(10), Input::Claim, 0, kLower, {}, State::AddressAlreadyClaimedCalculateNewAddress, 0, false},
        {Ms(20), Input::Tick, 0, 0, {1}, State::WaitFor250msOrCanrx, 1, false},
        {Ms(280), Input::Tick, 0, 0, {1}, State::AddressClaimedSuccessfully, 1, true},
        {Ms(300), Input::Commanded, 250, kOwn, {250}, State::Idle, 250, false},
        {Ms(320), Input::Tick, 0, 0, {250}, State::WaitFor250msOrCanrx, 250, false},
        {Ms(330), Input::Claim, 250, kLower, {}, State::AddressAlreadyClaimedCalculateNewAddress, 250, false},
        {Ms(340), Input::Tick, 0, 0, {251}, State::WaitFor250msOrCanrx, 251, false},
        {Ms(350), Input::Claim, 251, kLower, {}, State::AddressAlreadyClaimedCalculateNewAddress, 251, false},
        {Ms(360), Input::Tick, 0, 0, {0}, State::WaitFor250msOrCanrx, 0, false},
        {Ms(370), Input::Claim, 0, kLower, {}, State::AddressAlreadyClaimedCalculateNewAddress, 0, false},
        // The next address would be the last good one (1): wait more than 50 ms, then claim 254.
        {Ms(380), Input::Tick, 0, 0, {}, State::WaitForFailedDelay, 1, false},
        {Ms(410), Input::Tick, 0, 0, {}, State::WaitForFailedDelay, 1, false},  // 50 ms after the last claim
        {Ms(411), Input::Tick, 0, 0, {254}, State::IHaveFailedWaitForRequestOrCommand, 254, false},
        {Ms(500), Input::Tick, 0, 0, {}, State::IHaveFailedWaitForRequestOrCommand, 254, false},
        // Failed: competing claims change nothing, and only a command for the own NAME to a usable
        // address applies; the node then claims the commanded address.
        {Ms(510), Input::Claim, 254, kLower, {}, State::IHaveFailedWaitForRequestOrCommand, 254, false},
        {Ms(515), Input::Commanded, 9, kHigher, {}, State::IHaveFailedWaitForRequestOrCommand, 254, false},
        {Ms(518), Input::Commanded, 253, kOwn, {}, State::IHaveFailedWaitForRequestOrCommand, 254, false},
        {Ms(520), Input::Commanded, 9, kOwn, {9}, State::Idle, 9, false},
        {Ms(540), Input::Tick, 0, 0, {9}, State::WaitFor250msOrCanrx, 9, false},
        {Ms(791), Input::Tick, 0, 0, {9}, State::AddressClaimedSuccessfully, 9, true},
    });
}

TEST_F(AddressClaimTest, EveryAddressTakenEndsInAddress254) {
    auto now = Ms(0);
    std::vector<uint8_t> tried;
    for (int step = 0; step < 400; ++step) {
        const auto output = machine.Update(At(now));
        tried.insert(tried.end(), output.claims.begin(), output.claims.end());
        if (machine.GetState() == State::WaitForFailedDelay) {
            break;
        }
        machine.OnAddressClaim(machine.GetAddress(), kLower, kOwn, At(now));
        now += Ms(20);
    }
    ASSERT_EQ(tried.size(), 252u);  // 0 to 251, never 252 or 253
    for (size_t i = 0; i < tried.size(); ++i) {
        EXPECT_EQ(tried[i], i);
    }
    EXPECT_EQ(machine.Update(At(now + Ms(60))).claims, std::vector<uint8_t>{254});
    EXPECT_FALSE(machine.IsClaimed());
}

TEST_F(AddressClaimTest, LinkDownRestartsFromIdleAndKeepsTheClaimedFlag) {
    std::vector<Row> rows = ClaimZero();
    rows.insert(rows.end(), {
        {Ms(300), Input::LinkDown, 0, 0, {}, State::Idle, 0, true},
        // Claimed: the step does nothing, so no new claim goes out when the link returns.
        {Ms(320), Input::Tick, 0, 0, {}, State::Idle, 0, true},
    });
    Run(rows);
}

TEST_F(AddressClaimTest, StepsAreLoggedByStateName) {
    test::LogCapture log;
    machine.Update(At(Ms(0)));
    EXPECT_EQ(log.Messages("TRACE"), (std::vector<std::string>{
                                         "Address claim state: Idle",
                                         "Address claim state: WaitForRandom",
                                         "Address claim state: TransmitClaim",
                                         "Address claim state: WaitFor250msOrCanrx",
                                     }));
}

TEST(IsoNameTest, WireBytesAndValue) {
    IsoName name;
    name.identityNumber = 0x1ABCDE;
    name.manufacturerCode = 0x5A5;
    name.deviceInstance = 0x21;
    name.deviceFunction = 130;
    name.deviceClass = 25;
    name.systemInstance = 3;
    name.industryGroup = 4;
    name.arbitraryAddressCapable = 1;
    std::array<uint8_t, 8> bytes{};
    WriteIsoName(bytes.data(), name);
    EXPECT_EQ(bytes, (std::array<uint8_t, 8>{0xDE, 0xBC, 0xBA, 0xB4, 0x21, 130, 50, 0xC3}));
    uint64_t fromBytes = 0;
    for (int i = 7; i >= 0; --i) {
        fromBytes = fromBytes << 8 | bytes[i];
    }
    EXPECT_EQ(GetIsoNameValue(name), fromBytes);

    // Fields are masked to their widths.
    IsoName wide = name;
    wide.identityNumber = 0xFFFFFFFF;
    wide.deviceClass = 0xFF;
    std::array<uint8_t, 8> masked{};
    WriteIsoName(masked.data(), wide);
    EXPECT_EQ(masked[2] & 0x1F, 0x1F);
    EXPECT_EQ(masked[2] >> 5, 0x5A5 & 0x7);
    EXPECT_EQ(masked[6], 0xFE);  // reserved bit 0 stays clear
}

TEST(IsoNameTest, ArbitraryAddressCapableIsTheTopBit) {
    IsoName capable;
    capable.arbitraryAddressCapable = 1;
    IsoName fixed;
    EXPECT_EQ(GetIsoNameValue(capable) - GetIsoNameValue(fixed), 1ULL << 63);
    EXPECT_GT(GetIsoNameValue(capable), GetIsoNameValue(fixed));
}

TEST(IsoNameTest, WithoutProductionDataTheOwnNameIsZero) {
    const IsoName name = GetOwnIsoName({});
    EXPECT_EQ(GetIsoNameValue(name), 0u);
}

}  // namespace
}  // namespace qel::n2k
